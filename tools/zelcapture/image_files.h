// SPDX-License-Identifier: LGPL-2.1-or-later
// Writing an 8-bit grey image (rows x columns bytes, first row at the top) as BMP and PNG.
#pragma once

#include <cstdint>
#include <string>

namespace zelcapture {

// Both files are created owner-only (0600), whatever the umask, as the raw capture file is.

// Bottom-up 8-bit BMP with a grey palette and the resolution in pixels per metre. False with
// *error set on failure.
bool writeGreyBmp(const std::string& path, const uint8_t* pixels, uint32_t rows, uint32_t columns,
                  uint32_t dpiX, uint32_t dpiY, std::string* error);

// 8-bit grey PNG with a pHYs chunk; false with *error when it cannot be written.
bool writeGreyPng(const std::string& path, const uint8_t* pixels, uint32_t rows, uint32_t columns,
                  uint32_t dpiX, uint32_t dpiY, std::string* error);

}  // namespace zelcapture
