// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/bitmap_handles.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "image/bitmap/bmp_builder.h"
#include "image/bitmap/stock_bitmap.h"
#include "image/gray_scale_image.h"

namespace zel {

namespace {

// Gives bitmaps out as opaque handles and takes them back. One process-wide set of addresses,
// guarded by a single mutex, decides whether a handle passed in may be used: add enters a bitmap,
// visit looks it up, remove erases it. The create functions first build a BMP byte image from grey
// pixels, parse it into a DibBitmap and pass that to add, so their results obey the same rules.
struct LiveSet {
  std::mutex lock;
  std::unordered_set<const DibBitmap*> bitmaps;
};

// Never destroyed: callers may still hand handles back while the process exits.
LiveSet& liveSet() {
  static LiveSet* gpLive = new LiveSet;
  return *gpLive;
}

// The public type is incomplete on purpose; the handle is only ever the bitmap's address.
ZELBITMAP toHandle(DibBitmap* bitmap) { return reinterpret_cast<ZELBITMAP>(bitmap); }
DibBitmap* fromHandle(ZELBITMAP handle) { return reinterpret_cast<DibBitmap*>(handle); }

}  // namespace

ZELBITMAP BitmapHandles::add(std::unique_ptr<DibBitmap> bitmap) {
  if (!bitmap) return nullptr;
  LiveSet& live = liveSet();
  std::lock_guard<std::mutex> hold(live.lock);
  // Inserted while the unique_ptr still owns the bitmap: if the insertion throws, the bitmap is
  // freed and no handle gets out.
  live.bitmaps.insert(bitmap.get());
  return toHandle(bitmap.release());
}

bool BitmapHandles::remove(ZELBITMAP handle) {
  if (handle == nullptr) return false;
  DibBitmap* bitmap = fromHandle(handle);
  LiveSet& live = liveSet();
  {
    std::lock_guard<std::mutex> hold(live.lock);
    // Of two threads removing the same handle, one erase returns 1 and goes on to the delete; the
    // other gets 0 and leaves.
    if (live.bitmaps.erase(bitmap) == 0) return false;
  }
  delete bitmap;
  return true;
}

bool BitmapHandles::visit(ZELBITMAP handle, const std::function<void(const DibBitmap&)>& visitor) {
  if (handle == nullptr) return false;
  const DibBitmap* bitmap = fromHandle(handle);
  LiveSet& live = liveSet();
  std::lock_guard<std::mutex> hold(live.lock);
  if (live.bitmaps.count(bitmap) == 0) return false;
  // The lock is held and is not recursive, so the visitor must not call back into add, remove,
  // visit or liveCount.
  visitor(*bitmap);
  return true;
}

size_t BitmapHandles::liveCount() {
  LiveSet& live = liveSet();
  std::lock_guard<std::mutex> hold(live.lock);
  return live.bitmaps.size();
}

ZELBITMAP createBitmapHandle(const uint8_t* pixels, uint32_t rows, uint32_t columns) {
  std::vector<uint8_t> bmp;
  if (!buildBmpFromBytes(pixels, rows, columns, &bmp)) return nullptr;
  return BitmapHandles::add(DibBitmap::fromBmp(bmp.data(), bmp.size()));
}

ZELBITMAP CreateBitmapHandle(const GrayScaleImage& image) {
  // Tested before the casts, since -1 would become 4294967295 rows.
  if (image.Rows() < 0 || image.Cols() < 0) return nullptr;
  return createBitmapHandle(image.Data(), static_cast<uint32_t>(image.Rows()),
                            static_cast<uint32_t>(image.Cols()));
}

ZELBITMAP createStockBitmap() {
  // Bitmap lines run bottom to top, so the picture's top line goes last.
  constexpr uint32_t kRows = kStockBitmapRows, kColumns = kStockBitmapColumns;
  std::vector<uint8_t> flipped(static_cast<size_t>(kRows) * kColumns);
  const uint8_t* top = stockPicture();
  for (uint32_t y = 0; y < kRows; ++y)
    std::memcpy(&flipped[static_cast<size_t>(kRows - 1 - y) * kColumns],
                top + static_cast<size_t>(y) * kColumns, kColumns);
  return createBitmapHandle(flipped.data(), kRows, kColumns);
}

}  // namespace zel
