// SPDX-License-Identifier: LGPL-2.1-or-later
// BMP files of the library's image types: float channels (VArray) and
// 8-bit images (GrayScaleImage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class GrayScaleImage;
class VArray;

// BMP of a float channel, each element mapped by ToGray over the channel's own range (its
// largest value black). False, bmp empty, when the size cannot be a BMP.
bool BuildBmpFromArray(VArray& array, std::vector<uint8_t>* bmp);
// BMP of an 8-bit image, bytes unchanged.
bool BuildBmpFromGray(const GrayScaleImage& image, std::vector<uint8_t>* bmp);

// Writes bytes to path (binary; created or truncated). False when the file cannot be opened or
// written completely.
bool writeBytesFile(const std::string& path, const std::vector<uint8_t>& bytes);
// BuildBmpFromArray, then writeBytesFile.
bool WriteBmpFile(VArray& array, const std::string& path);

}  // namespace zel
