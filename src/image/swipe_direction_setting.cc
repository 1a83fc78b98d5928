// The SwipeDirection setting of the Kx7 group, read wherever a capture container is made
// ready. Kept in one place so the settings backend can change without touching SensorData.
#include "image/sensor_data.h"

namespace zel {

uint32_t readSwipeDirectionSetting() {
  // Settings store not available yet: the default.
  const uint32_t value = 0;
  return value <= 2 ? value : 0;
}

}  // namespace zel
