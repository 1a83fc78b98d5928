// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/bitmap/dib_bitmap.h"

#include <cstring>
#include <string>

#include "image/bitmap/bmp_builder.h"
#include "image/bitmap/bmp_reader.h"

namespace zel {

// Keeps a BMP's picture in memory with padded lines and hands its pixels out tightly packed.
// fromBmp lets parseBmp check and unpack the bytes, then lays the tight lines out again at a
// stride that is a multiple of 4. copyPixels drops that padding.
std::unique_ptr<DibBitmap> DibBitmap::fromBmp(const uint8_t* bmp, size_t size) {
  BmpPicture picture;
  std::string error;
  if (!parseBmp(bmp, size, &picture, &error)) return nullptr;
  // Top-down files would need their lines turned round; the library never makes any.
  if (picture.height < 0) return nullptr;
  std::unique_ptr<DibBitmap> dib(new DibBitmap);
  dib->m_width = picture.width;
  dib->m_height = picture.height;
  dib->m_stride = bmpPaddedRowLength(static_cast<uint32_t>(picture.width));
  dib->m_xPixelsPerMetre = picture.xPixelsPerMetre;
  dib->m_yPixelsPerMetre = picture.yPixelsPerMetre;
  std::memcpy(dib->m_palette, picture.palette, sizeof dib->m_palette);
  // The zero fill provides the padding, because the loop writes only width bytes per line: with 5
  // pixels and a stride of 8, the last 3 bytes stay 0.
  dib->m_bits.assign(dib->m_stride * static_cast<size_t>(picture.height), 0);
  const size_t width = static_cast<size_t>(picture.width);
  for (int32_t y = 0; y < picture.height; ++y)
    std::memcpy(dib->m_bits.data() + y * dib->m_stride, picture.pixels.data() + y * width, width);
  return dib;
}

bool DibBitmap::copyPixels(uint8_t* dest, size_t size) const {
  const size_t width = static_cast<size_t>(m_width);
  if (dest == nullptr || size < pixelCount()) return false;
  for (int32_t y = 0; y < m_height; ++y)
    std::memcpy(dest + y * width, m_bits.data() + y * m_stride, width);
  return true;
}

}  // namespace zel
