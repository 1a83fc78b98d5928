// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "api/bitmap_handles.h"
#include "image/bitmap/stock_bitmap.h"

namespace zel {
namespace {

// Checks that a bitmap handle keeps its picture until it is removed, that later or foreign uses of
// an address are refused, and that the built-in picture comes out upright. pixelsOf is the shared
// reader: it copies size and pixels out inside the visit callback, the one place the tests touch
// the DibBitmap. Live counts are compared with the count at the start of a test, so handles held
// elsewhere do not matter.
std::vector<uint8_t> pixelsOf(ZELBITMAP h, int32_t* width, int32_t* height) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(BitmapHandles::visit(h, [&](const DibBitmap& dib) {
    *width = dib.width();
    *height = dib.height();
    out.resize(dib.pixelCount());
    EXPECT_TRUE(dib.copyPixels(out.data(), out.size()));
  }));
  return out;
}

TEST(BitmapHandles, HandleHoldsThePictureUntilRemovedOnce) {
  const size_t before = BitmapHandles::liveCount();
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 2 rows x 5 columns
  ZELBITMAP h = createBitmapHandle(pixels.data(), 2, 5);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(BitmapHandles::liveCount(), before + 1);
  int32_t w = 0, ht = 0;
  EXPECT_EQ(pixelsOf(h, &w, &ht), pixels);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(ht, 2);
  // Five one-byte columns are padded to a multiple of four, so a row takes 8 bytes and two rows
  // 16. Palette entries are four bytes wide: index 801 is the second byte of entry 200. The 9-byte
  // buffer is one short of the 10 pixels.
  BitmapHandles::visit(h, [](const DibBitmap& dib) {
    EXPECT_EQ(dib.stride(), 8u);
    EXPECT_EQ(dib.bits().size(), 16u);
    EXPECT_EQ(dib.xPixelsPerMetre(), 3760u);
    EXPECT_EQ(dib.palette()[4 * 200 + 1], 200);
    uint8_t small[9];
    EXPECT_FALSE(dib.copyPixels(small, sizeof small));
  });

  EXPECT_TRUE(BitmapHandles::remove(h));
  EXPECT_EQ(BitmapHandles::liveCount(), before);
  // The same address again, a foreign address and null are all refused without touching them.
  EXPECT_FALSE(BitmapHandles::remove(h));
  EXPECT_FALSE(BitmapHandles::visit(h, [](const DibBitmap&) { ADD_FAILURE(); }));
  int local = 0;
  EXPECT_FALSE(BitmapHandles::remove(reinterpret_cast<ZELBITMAP>(&local)));
  EXPECT_FALSE(BitmapHandles::remove(nullptr));
  // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, so the size check must not be fooled by
  // the product.
  EXPECT_EQ(createBitmapHandle(pixels.data(), 65536, 65536), nullptr);
}

TEST(BitmapHandles, ThreadsMakeAndDeleteHandlesIndependently) {
  const size_t before = BitmapHandles::liveCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      const uint8_t px[3] = {static_cast<uint8_t>(t), 1, 2};
      for (int i = 0; i < 200; ++i) {
        ZELBITMAP h = createBitmapHandle(px, 1, 3);
        bool same = false;
        // The first pixel is the thread's own number, so a handle mixed up between threads shows.
        BitmapHandles::visit(h, [&](const DibBitmap& dib) { same = dib.bits()[0] == t; });
        EXPECT_TRUE(same);
        EXPECT_TRUE(BitmapHandles::remove(h));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(BitmapHandles::liveCount(), before);
}

TEST(StockBitmap, UprightFingertipOfTheStatedSize) {
  ZELBITMAP h = createStockBitmap();
  ASSERT_NE(h, nullptr);
  int32_t w = 0, ht = 0;
  const std::vector<uint8_t> stored = pixelsOf(h, &w, &ht);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(ht, 171);
  // Lines are stored bottom first, so the picture shows upright.
  const uint8_t* top = stockPicture();
  for (int y = 0; y < 171; ++y)
    for (int x = 0; x < 120; ++x)
      ASSERT_EQ(stored[(170 - y) * 120 + x], top[y * 120 + x]) << x << "," << y;
  // A picture, not a blank: paper round the tip, dark outline and ridges inside it.
  std::set<uint8_t> levels(top, top + 120 * 171);
  EXPECT_GE(levels.size(), 3u);
  EXPECT_EQ(top[0], 255);
  // Columns 46 and 74 of row 120 lie 14 either side of the centre column 60.
  EXPECT_EQ(top[120 * 120 + 60 - 2 * 7], top[120 * 120 + 60 + 2 * 7]);  // symmetric ridges
  size_t dark = 0;
  for (int i = 0; i < 120 * 171; ++i) dark += top[i] < 128;
  // Dark pixels must number between 2052 and 10260 of the 20520.
  EXPECT_GT(dark, 120u * 171 / 10);
  EXPECT_LT(dark, 120u * 171 / 2);
  // Every call gives a handle of its own.
  ZELBITMAP h2 = createStockBitmap();
  EXPECT_NE(h2, h);
  EXPECT_TRUE(BitmapHandles::remove(h));
  EXPECT_TRUE(BitmapHandles::remove(h2));
}

}  // namespace
}  // namespace zel
