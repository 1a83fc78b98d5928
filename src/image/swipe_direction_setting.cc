// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/swipe_direction_setting.h"

#include "utility/library_settings.h"

namespace zel {

// Asks the settings for the value on every call, so nothing is cached here.
uint32_t readSwipeDirectionSetting() {
  const uint32_t value = settings::make(settings::kSwipeDirection)->getValue();
  return value <= 2 ? value : 0;
}

}  // namespace zel
