// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading 8-bit palette BMP files: the library's own files back, and bitmaps handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct BmpPicture {
  uint32_t fileSize = 0;     // as stated in the file header
  uint32_t pixelOffset = 0;
  int32_t width = 0;
  int32_t height = 0;        // as stored: positive = bottom line first
  uint32_t xPixelsPerMetre = 0;
  uint32_t yPixelsPerMetre = 0;
  uint32_t coloursUsed = 0;
  uint8_t palette[256 * 4] = {};  // blue, green, red, 0 per entry; unused entries zero
  // |width| x |height| palette indices, unpadded, in the file's line order.
  std::vector<uint8_t> pixels;
};

// Accepts uncompressed 8-bit files with a 40-byte (or longer) information header.
// Returns false with a one-line reason on anything malformed, truncated or unsupported.
bool parseBmp(const uint8_t* data, size_t size, BmpPicture* picture, std::string* error);
bool readBmpFile(const std::string& path, BmpPicture* picture, std::string* error);

}  // namespace zel
