// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/bitmap_handles.h"
#include "image/bitmap/stock_bitmap.h"
#include "image/pgm_file.h"
#include "simulator/fingerprint_synthesiser.h"
#include "library_gray_record.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::LibraryGrayRecord;

// Tests the export that turns a record's grey image into pure black and white, in the record
// itself as well as in the bitmap returned. A test builds a LibraryGrayRecord, passes a copy of
// its record struct to the export, and reads the picture back with take(), which also releases the
// handle. The record's bytes are then compared with the picture or with the input, because
// unusable records must stay unwritten. The fixture compares the number of live handles before and
// after, so a test that forgets a handle fails.
constexpr uint32_t kAttached = ZELQUARNE_DATATYPE_CAPTURE_ATTACHED;

struct Picture {
  // The negative start values mark a size that was never delivered; take() then skips the pixel
  // read instead of allocating from them.
  int32_t width = -1, height = -1;
  std::vector<uint8_t> pixels;
};

// The picture of a handle, which is then released.
Picture take(ZELBITMAP h) {
  Picture p;
  EXPECT_EQ(zelGetBitmapSize(h, &p.width, &p.height), ZELQUARNE_SENSOR_OK);
  if (p.width >= 0 && p.height >= 0) {
    // The filler is neither 0 nor 255, so a pixel the export failed to write breaks the
    // black-and-white checks.
    p.pixels.assign(static_cast<size_t>(p.width) * p.height, 0xAB);
    EXPECT_EQ(zelGetBitmapPixels(h, p.pixels.data(), static_cast<uint32_t>(p.pixels.size())),
              ZELQUARNE_SENSOR_OK);
  }
  // Reached even when the reads above failed, since those checks do not stop the function. The
  // handle must not be used after take().
  EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
  return p;
}

// The size is fixed at 256 x 320, which tests below repeat as literal rows and columns; the seed
// selects the picture.
GrayPicture print(uint32_t seed) {
  sim::SynthesisOptions options;
  options.seed = seed;
  options.width = 256;
  options.height = 320;
  return sim::synthesiseFingerprint(options);
}

class BinarizedBitmap : public ::testing::Test {
 protected:
  // A baseline rather than zero is kept, so handles already live before the test do not count
  // against it.
  void SetUp() override { m_live = BitmapHandles::liveCount(); }
  void TearDown() override { EXPECT_EQ(BitmapHandles::liveCount(), m_live); }
  size_t m_live = 0;
};

TEST_F(BinarizedBitmap, RecordBecomesItsRidgeImageAndTheBitmapShowsIt) {
  const GrayPicture source = print(5);
  std::vector<uint8_t> bytes = source.pixels;
  LibraryGrayRecord held(bytes, source.height, source.width);
  ZELQUARNE_FINGERPRINT record = held.record;
  ZELBITMAP h = nullptr;
  ASSERT_EQ(zelCreateBinarizedBitmap(&record, &h), ZELQUARNE_SENSOR_OK);
  // The export rewrites the record's own image, so the result has to be fetched again;
  // source.pixels keeps the grey original for the comparison below.
  bytes = held.bytes();
  const Picture p = take(h);
  EXPECT_EQ(p.width, source.width);
  EXPECT_EQ(p.height, source.height);
  EXPECT_EQ(p.pixels, bytes);  // the record holds exactly what the bitmap shows
  EXPECT_NE(bytes, source.pixels);
  int black = 0;
  for (uint8_t b : bytes) {
    ASSERT_TRUE(b == 0 || b == 255);
    black += b == 0;
  }
  // A uniform picture would pass the 0-or-255 check, so the share of black is bounded too: of
  // 81920 pixels, more than 8192 and fewer than 57344 must be black.
  EXPECT_GT(black, static_cast<int>(bytes.size() / 10));
  EXPECT_LT(black, static_cast<int>(bytes.size() * 7 / 10));

  // The same image at another resolution goes through the same 500-dpi grid.
  std::vector<uint8_t> twice(bytes.size() * 4);
  // Each source pixel becomes a 2 x 2 block, giving 512 x 640. Declared at 1000 dpi, the record
  // covers the same area as the original.
  for (int y = 0; y < source.height * 2; ++y) {
    for (int x = 0; x < source.width * 2; ++x) {
      twice[static_cast<size_t>(y) * source.width * 2 + x] = source.at(x / 2, y / 2);
    }
  }
  LibraryGrayRecord heldBig(twice, source.height * 2, source.width * 2, 1000);
  ZELQUARNE_FINGERPRINT big = heldBig.record;
  ASSERT_EQ(zelCreateBinarizedBitmap(&big, &h), ZELQUARNE_SENSOR_OK);
  // Only the record's bytes matter in this half, but the handle still has to be released or
  // TearDown would count it.
  zelDeleteBitmap(h);
  twice = heldBig.bytes();
  for (int y = 0; y < source.height * 2; ++y) {
    for (int x = 0; x < source.width * 2; ++x) {
      // The result must again consist of 2 x 2 blocks: the pixel at x 5, y 3 has to equal x 2, y 1
      // of the first result.
      ASSERT_EQ(twice[static_cast<size_t>(y) * source.width * 2 + x],
                bytes[static_cast<size_t>(y / 2) * source.width + x / 2]);
    }
  }
}

TEST_F(BinarizedBitmap, UnusableResolutionOrSizeShowsTheRecordUnchanged) {
  const GrayPicture source = print(6);
  // The size limits apply after scaling to 500 dpi: 6 rows at 200 dpi make 6 * 500 / 200 = 15
  // working rows, which is refused just like 15 rows given at 500 dpi.
  const struct {
    const char* what;
    uint32_t rows, columns, dpi;
  } cases[] = {
      {"DPI 40", 320, 256, 40},
      {"DPI 0", 320, 256, 0},
      {"DPI 5001", 320, 256, 5001},
      {"2049 columns at 500 dpi", 16, 2049, 500},
      {"15 rows at 500 dpi", 15, 256, 500},
      {"6 rows at 200 dpi", 6, 256, 200},  // 15 working rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(static_cast<size_t>(c.rows) * c.columns);
    // Pixels are copied in running order, so with 2049 columns the picture is scrambled; that does
    // no harm, as only equality is checked. The modulo keeps the index inside the source, whose
    // 81920 pixels the largest cases use up exactly.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = source.pixels[i % source.pixels.size()];
    const std::vector<uint8_t> before = bytes;
    LibraryGrayRecord held(bytes, c.rows, c.columns, c.dpi);
    ZELQUARNE_FINGERPRINT record = held.record;
    ZELBITMAP plain = nullptr, binarised = nullptr;
    // The plain bitmap, with both options off, is the yardstick for an unchanged picture.
    // Comparing held.bytes() afterwards shows that the record was not rewritten either.
    ASSERT_EQ(zelCreateBitmap(&record, &plain, 0, 0), ZELQUARNE_SENSOR_OK);
    ASSERT_EQ(zelCreateBinarizedBitmap(&record, &binarised), ZELQUARNE_SENSOR_OK);
    const Picture a = take(plain), b = take(binarised);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(held.bytes(), before);
  }
}

TEST_F(BinarizedBitmap, RecordsWithoutAGreyImageGetTheStockBitmapAndAreNotWritten) {
  const GrayPicture source = print(8);
  const struct {
    const char* what;
    bool nullRecord;
    bool noData;
    uint32_t rows, columns, dataType;
  } cases[] = {
      {"null record", true, false, 320, 256, ZELQUARNE_DATATYPE_GRAY},
      {"no data", false, true, 320, 256, ZELQUARNE_DATATYPE_GRAY},
      {"zero rows", false, false, 0, 256, ZELQUARNE_DATATYPE_GRAY},
      {"zero columns", false, false, 320, 0, ZELQUARNE_DATATYPE_GRAY},
      {"image wanted, not delivered", false, false, 320, 256, ZELQUARNE_DATATYPE_GRAY_WANTED},
      // The head of channel sizes would be overwritten and then trusted by the raw reader.
      {"raw data", false, false, 320, 256, ZELQUARNE_DATATYPE_RAW},
      // During a scan the data pointer is the library's own capture container.
      {"capture attached", false, false, 320, 256, kAttached},
      {"grey with capture attached", false, false, 320, 256, ZELQUARNE_DATATYPE_GRAY | kAttached},
      {"raw with capture attached", false, false, 320, 256, ZELQUARNE_DATATYPE_RAW | kAttached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = source.pixels;
    LibraryGrayRecord held(bytes, c.rows, c.columns);
    ZELQUARNE_FINGERPRINT record = held.record;
    // Type and data pointer are changed in the local copy only, so held still reaches its buffer
    // and can show below that it was not written.
    record.dataType = c.dataType;
    if (c.noData) record.pFingerprintData = nullptr;
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&record);  // must be overwritten
    ASSERT_EQ(zelCreateBinarizedBitmap(c.nullRecord ? nullptr : &record, &h), ZELQUARNE_SENSOR_OK);
    const Picture p = take(h);
    ASSERT_EQ(p.width, 120);
    ASSERT_EQ(p.height, 171);
    // Row 0 of the stock picture arrives as the last row of the bitmap, so pixel 60 of row 170
    // must match stock pixel 60. One sample thus checks both the picture and its row order.
    EXPECT_EQ(p.pixels[170 * 120 + 60], stockPicture()[60]);
    EXPECT_EQ(held.bytes(), source.pixels);
  }
}

TEST_F(BinarizedBitmap, BadArgumentsAndOversizedRecords) {
  std::vector<uint8_t> bytes(64, 7);
  LibraryGrayRecord held(bytes, 8, 8);
  ZELQUARNE_FINGERPRINT record = held.record;
  // A missing place for the result gives the general failure code, unlike the unsupported versions
  // below, which give invalidParameter.
  EXPECT_EQ(zelCreateBinarizedBitmap(&record, nullptr), ZELQUARNE_SENSOR_failed);
  EXPECT_EQ(zelCreateBinarizedBitmapWithMinutiae(&record, nullptr, nullptr),
            ZELQUARNE_SENSOR_failed);
  // Versions on either side of the accepted 1. The handle starts as a non-null pointer to show
  // that a refused call clears it.
  for (uint32_t version : {0u, 2u}) {
    record.m_version = version;
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&record);
    EXPECT_EQ(zelCreateBinarizedBitmap(&record, &h), ZELQUARNE_SENSOR_invalidParameter);
    EXPECT_EQ(h, nullptr);
  }
  record.m_version = 1;
  // The data is 64 bytes: a copy of rows x columns would read far past it, and 32-bit size
  // arithmetic would wrap to a short buffer.
  const struct {
    uint32_t rows, columns;
  } oversized[] = {{65536, 65536}, {65537, 65535}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {46341, 46341}};
  // 65536 x 65536 is 2^32, which is 0 in 32 bits, and 0xFFFFFFFF squared wraps to 1. 46341 squared
  // is 2147488281, just past INT32_MAX, while 46340 squared would still fit.
  for (const auto& c : oversized) {
    record.rows = c.rows;
    record.columns = c.columns;
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&record);
    EXPECT_EQ(zelCreateBinarizedBitmap(&record, &h), ZELQUARNE_SENSOR_failed)
        << c.rows << " x " << c.columns;
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(held.bytes(), std::vector<uint8_t>(64, 7));
}

TEST_F(BinarizedBitmap, WithMinutiaeIsTheSameOperation) {
  const GrayPicture source = print(9);
  std::vector<uint8_t> first = source.pixels, second = source.pixels;
  LibraryGrayRecord heldA(first, source.height, source.width);
  ZELQUARNE_FINGERPRINT a = heldA.record;
  LibraryGrayRecord heldB(second, source.height, source.width);
  ZELQUARNE_FINGERPRINT b = heldB.record;
  // The extra argument gets a real address, so a write through it would show up as a changed value
  // at the end.
  int junk = 4321;
  ZELBITMAP ha = nullptr, hb = nullptr;
  ASSERT_EQ(zelCreateBinarizedBitmap(&a, &ha), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelCreateBinarizedBitmapWithMinutiae(&b, &junk, &hb), ZELQUARNE_SENSOR_OK);
  // The two take() calls also release both handles, which TearDown relies on.
  EXPECT_EQ(take(ha).pixels, take(hb).pixels);
  EXPECT_EQ(heldA.bytes(), heldB.bytes());
  EXPECT_EQ(junk, 4321);
}

TEST_F(BinarizedBitmap, RealFingerprint) {
  const std::string dir = test::fingerprintDir();
  // The shared pictures are optional, so their absence skips the test and does not fail it.
  if (dir.empty()) GTEST_SKIP() << "the shared fingerprint folder is absent";
  GrayPicture picture;
  std::string error;
  // A swipe print at 512 dpi: sampled to 292 x 468 and back.
  ASSERT_TRUE(readPgm(dir + "/fvc2004_db3b_101_1.pgm", &picture, &error)) << error;
  std::vector<uint8_t> bytes = picture.pixels;
  LibraryGrayRecord held(bytes, picture.height, picture.width, 512);
  ZELQUARNE_FINGERPRINT record = held.record;
  ZELBITMAP h = nullptr;
  ASSERT_EQ(zelCreateBinarizedBitmap(&record, &h), ZELQUARNE_SENSOR_OK);
  bytes = held.bytes();
  const Picture p = take(h);
  EXPECT_EQ(p.pixels, bytes);
  int black = 0;
  for (uint8_t b : bytes) {
    ASSERT_TRUE(b == 0 || b == 255);
    black += b == 0;
  }
  // Guards against an almost white result; unlike the synthetic print, no upper bound is set here.
  EXPECT_GT(black, static_cast<int>(bytes.size() / 10));
}

}  // namespace
}  // namespace zel
