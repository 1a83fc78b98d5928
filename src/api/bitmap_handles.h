// SPDX-License-Identifier: LGPL-2.1-or-later
// The bitmap handles the library gives out (ZELBITMAP): each one owns a DibBitmap.
//
// A handle is the address of its bitmap, kept in a process-wide set of live handles, so that a
// null, foreign or already deleted handle given back by a caller is refused instead of being
// dereferenced. Thread-safe; a visit runs under the set's lock, so a bitmap cannot be deleted
// by another thread while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "image/bitmap/dib_bitmap.h"
#include "zelQUARNE_Sensor.h"

namespace zel {

class GrayScaleImage;

class BitmapHandles {
 public:
  // Takes ownership; null for a null bitmap.
  static ZELBITMAP add(std::unique_ptr<DibBitmap> bitmap);
  // Deletes the bitmap; false when the handle is not live.
  static bool remove(ZELBITMAP handle);
  // Calls visitor with the bitmap; false (visitor not called) when the handle is not live.
  static bool visit(ZELBITMAP handle, const std::function<void(const DibBitmap&)>& visitor);
  static size_t liveCount();
};

// An 8-bit grey picture of rows x columns bytes (row-major, first row first, 0 = black) as a
// bitmap handle. Null when the size cannot be a BMP (see bmpFileLength). Allocation failure
// throws std::bad_alloc.
ZELBITMAP createBitmapHandle(const uint8_t* pixels, uint32_t rows, uint32_t columns);
// The same of an 8-bit image, bytes unchanged; null when no bitmap could be made.
ZELBITMAP CreateBitmapHandle(const GrayScaleImage& image);
// A new bitmap handle of the stock picture (upright on screen); the caller deletes it.
ZELBITMAP createStockBitmap();

}  // namespace zel
