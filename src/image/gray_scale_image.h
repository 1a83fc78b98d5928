// SPDX-License-Identifier: LGPL-2.1-or-later
// GrayScaleImage: the 8-bit image that leaves the library (records, bitmaps, BMP files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

class VArray;

class GrayScaleImage {
 public:
  GrayScaleImage() = default;
  // Copies rows x columns bytes, transforming each source byte s:
  // v = biased ? s + 127 : s; v = invert ? 255 - (v mod 256) : v; byte = max(0, (v mod 256) - subtract).
  // A null source gives zero bytes of the same size; a size below 1 gives no bytes.
  GrayScaleImage(const uint8_t* bytes, int32_t rows, int32_t columns, bool invert, bool biased,
                 int32_t subtract);
  // Converts by the array's own value range: max(0, ToGray(e, smallest, largest) - subtract).
  GrayScaleImage(VArray& array, int32_t subtract);

  int32_t Rows() const { return m_rows; }
  int32_t Cols() const { return m_columns; }
  const uint8_t* Data() const { return m_data.empty() ? nullptr : m_data.data(); }
  uint8_t* Data() { return m_data.empty() ? nullptr : m_data.data(); }
  // Rows * columns (0 for an image without bytes).
  int32_t GetSize() const { return static_cast<int32_t>(m_data.size()); }

 private:
  void allocate(int32_t rows, int32_t columns);

  int32_t m_rows = 0;
  int32_t m_columns = 0;
  std::vector<uint8_t> m_data;
};

}  // namespace zel
