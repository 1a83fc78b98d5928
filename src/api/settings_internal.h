// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings the capture exports read from inside the library.
//
// Implemented in settings_api.cc, beside the setting exports.
#pragma once

#include <cstdint>

namespace zel {

// The handle's image data bit depth: 100; -2 for a null argument or a handle not in the list.
int32_t xzelGetImageDataBitDepth(void* handle, uint16_t* depth) noexcept;

}  // namespace zel
