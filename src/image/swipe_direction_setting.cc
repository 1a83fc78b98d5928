// The SwipeDirection setting of the Kx7 group, read wherever a capture container is made
// ready. Kept in one place so the settings backend can change without touching SensorData.
#include "image/sensor_data.h"
#include "utility/library_settings.h"

namespace zel {

uint32_t readSwipeDirectionSetting() {
  const uint32_t value = settings::make(settings::kSwipeDirection)->getValue();
  return value <= 2 ? value : 0;
}

}  // namespace zel
