// SPDX-License-Identifier: LGPL-2.1-or-later
// An 8-bit device-independent bitmap held in memory: the picture behind every bitmap handle
// the library gives out. No windowing system is involved; the pixels stay palette indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zel {

class DibBitmap {
 public:
  // From a BMP in memory: its information header values, palette and pixel lines are taken
  // over. Null when the bytes are not an 8-bit uncompressed BMP.
  static std::unique_ptr<DibBitmap> fromBmp(const uint8_t* bmp, size_t size);

  int32_t width() const { return m_width; }
  // As stored: positive, so the first line of bits() is the bottom line of the picture.
  int32_t height() const { return m_height; }
  size_t stride() const { return m_stride; }
  uint32_t xPixelsPerMetre() const { return m_xPixelsPerMetre; }
  uint32_t yPixelsPerMetre() const { return m_yPixelsPerMetre; }
  // 256 entries of blue, green, red, 0.
  const uint8_t* palette() const { return m_palette; }
  // Padded lines, height() x stride() bytes.
  const std::vector<uint8_t>& bits() const { return m_bits; }

  size_t pixelCount() const { return static_cast<size_t>(m_width) * static_cast<size_t>(m_height); }
  // Copies the width x height indices without padding, in stored line order.
  // False (nothing written) when size is below pixelCount().
  bool copyPixels(uint8_t* dest, size_t size) const;

 private:
  DibBitmap() = default;

  int32_t m_width = 0;
  int32_t m_height = 0;
  size_t m_stride = 0;
  uint32_t m_xPixelsPerMetre = 0;
  uint32_t m_yPixelsPerMetre = 0;
  uint8_t m_palette[256 * 4] = {};
  std::vector<uint8_t> m_bits;
};

}  // namespace zel
