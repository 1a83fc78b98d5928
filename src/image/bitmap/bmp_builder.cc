// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/bitmap/bmp_builder.h"

#include <cstring>
#include <limits>

#include "utility/vtrace.h"

namespace zel {

namespace {

// Builds 8-bit grey BMP files in memory from rows of one byte per pixel. bmpFileLength works out
// the size and refuses what the format cannot hold, writeBmpHeader fills the headers and grey
// palette, and buildBmpFromBytes calls both before copying the rows. Numbers are written byte by
// byte, low byte first, whatever the machine's own order.
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Rounds up to a multiple of 4, as BMP rows require: 5 columns take 8 bytes, 8 stay 8.
size_t bmpPaddedRowLength(uint32_t columns) {
  return (static_cast<size_t>(columns) + 3) & ~static_cast<size_t>(3);
}

size_t bmpFileLength(uint32_t rows, uint32_t columns) {
  constexpr uint32_t kMaxSide = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (rows > kMaxSide || columns > kMaxSide) return 0;
  const size_t row = bmpPaddedRowLength(columns);
  const size_t limit = std::numeric_limits<uint32_t>::max();
  // Both factors are below 2^31, so the product cannot wrap a 64-bit size_t; the file size
  // field is 32 bits wide, which is the real limit.
  static_assert(sizeof(size_t) >= 8, "bitmap sizes are computed in 64 bits");
  const size_t pixels = row * rows;
  // 65536 by 65536 pixels need 2^32 bytes and give 0, the failure value. Zero rows or columns
  // still give a file of headers only.
  if (pixels > limit - kBmpPixelOffset) return 0;
  return kBmpPixelOffset + pixels;
}

void writeBmpHeader(uint8_t* dest, uint32_t rows, uint32_t columns, size_t fileLength) {
  uint8_t* p = dest;
  p[0] = 'B';
  p[1] = 'M';
  putLe32(p + 2, static_cast<uint32_t>(fileLength));
  putLe32(p + 6, 0);
  putLe32(p + 10, static_cast<uint32_t>(kBmpPixelOffset));
  putLe32(p + 14, static_cast<uint32_t>(kBmpInfoHeaderSize));
  putLe32(p + 18, columns);
  putLe32(p + 22, rows);  // positive height: first image row is the bottom line
  putLe16(p + 26, 1);
  putLe16(p + 28, 8);
  putLe32(p + 30, 0);
  putLe32(p + 34, 0);
  putLe32(p + 38, kBmpPixelsPerMetre);
  putLe32(p + 42, kBmpPixelsPerMetre);
  putLe32(p + 46, 256);
  putLe32(p + 50, 256);
  uint8_t* pPallette = p + kBmpFileHeaderSize + kBmpInfoHeaderSize;
  for (int i = 0; i < 256; ++i) {
    pPallette[0] = pPallette[1] = pPallette[2] = static_cast<uint8_t>(i);
    pPallette[3] = 0;
    pPallette += 4;
  }
  uint8_t* pBmpBits = dest + kBmpPixelOffset;
  // The 256 palette entries of 4 bytes must end exactly where the pixels begin.
  ZELASSERT((void *) pPallette == (void *) pBmpBits);
}

bool buildBmpFromBytes(const uint8_t* pixels, uint32_t rows, uint32_t columns,
                       std::vector<uint8_t>* bmp) {
  bmp->clear();
  const size_t length = bmpFileLength(rows, columns);
  if (length == 0) return false;
  // Zero filling also sets the padding bytes, and leaves the image black when pixels is null.
  bmp->assign(length, 0);
  writeBmpHeader(bmp->data(), rows, columns, length);
  const size_t row = bmpPaddedRowLength(columns);
  uint8_t* out = bmp->data() + kBmpPixelOffset;
  if (pixels != nullptr && columns != 0) {
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(out + r * row, pixels + static_cast<size_t>(r) * columns, columns);
  }
  return true;
}

}  // namespace zel
