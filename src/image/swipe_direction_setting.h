// SPDX-License-Identifier: LGPL-2.1-or-later
// The SwipeDirection setting of the Kx7 group, read wherever a capture container is made
// ready. Kept in one place so the settings backend can change without touching SensorData.
#pragma once

#include <cstdint>

namespace zel {

// The setting's value, 0 for any value other than 0, 1 or 2.
uint32_t readSwipeDirectionSetting();

}  // namespace zel
