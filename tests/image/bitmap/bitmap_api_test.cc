// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/bitmap_handles.h"
#include "image/bitmap/stock_bitmap.h"
#include "image/pgm_file.h"
#include "library_gray_record.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::LibraryGrayRecord;

// Tests the plain bitmap exports: creating a bitmap from a record, reading its size and pixels,
// and deleting it. Records with a usable grey image must come back byte for byte apart from the
// invert and bias options, while records without one yield a fixed stock picture. read() fetches a
// picture but leaves the handle alive, so a test has to delete it itself, and the fixture compares
// live handle counts to catch leaks. Refused calls are checked for their code and, where a handle
// is returned, for a null one.
constexpr uint32_t kAttached = ZELQUARNE_DATATYPE_CAPTURE_ATTACHED;

// Since 37 is odd, 256 neighbouring elements take 256 different values (11, 48, 85 and so on). In
// a 250-wide image the rows differ as well, starting with 11, 45 and 79, so swapped or shifted
// rows are noticed.
std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

struct Picture {
  int32_t width = -1, height = -1;
  std::vector<uint8_t> pixels;
};

// Does not release the handle, so the caller still owns it and must delete it. When no size was
// delivered the pixels stay empty.
Picture read(ZELBITMAP h) {
  Picture p;
  EXPECT_EQ(zelGetBitmapSize(h, &p.width, &p.height), ZELQUARNE_SENSOR_OK);
  if (p.width < 0 || p.height < 0) return p;
  // Sized exactly width x height, without line padding, as the pixel export fills tightly packed
  // rows.
  p.pixels.assign(static_cast<size_t>(p.width) * p.height, 0xAB);
  EXPECT_EQ(zelGetBitmapPixels(h, p.pixels.data(), static_cast<uint32_t>(p.pixels.size())),
            ZELQUARNE_SENSOR_OK);
  return p;
}

// Compares in flipped order, row 170 - y of the bitmap against row y of the stock picture. The
// size test has to come first, because the row offsets are valid only for 120 x 171 pixels.
bool isStock(const Picture& p) {
  if (p.width != 120 || p.height != 171) return false;
  const uint8_t* top = stockPicture();
  for (int y = 0; y < 171; ++y)
    if (std::memcmp(&p.pixels[(170 - y) * 120], top + y * 120, 120) != 0) return false;
  return true;
}

class BitmapApi : public ::testing::Test {
 protected:
  // Taken before the test body runs, so TearDown measures only what this test left behind.
  void SetUp() override { m_live = BitmapHandles::liveCount(); }
  // Every bitmap an export handed out was given back.
  void TearDown() override { EXPECT_EQ(BitmapHandles::liveCount(), m_live); }
  size_t m_live = 0;
};

TEST_F(BitmapApi, RecordImageWithInvertAndBiasFlags) {
  // 3 x 250 needs padded lines; the reader hands back the record's rows in their own order.
  std::vector<uint8_t> bytes = ramp(3 * 250);
  LibraryGrayRecord held(bytes, 3, 250);
  const ZELQUARNE_FINGERPRINT record = held.record;
  // The expected byte is worked out per case by a small function. With both options on, the bias
  // comes first: 200 becomes (200 + 127) % 256 = 71 and then 255 - 71 = 184, whereas inverting
  // first would give 182.
  const struct {
    int32_t invert, bias;
    uint8_t (*expected)(uint8_t);
  } cases[] = {
      {0, 0, [](uint8_t s) { return s; }},
      {1, 0, [](uint8_t s) { return static_cast<uint8_t>(255 - s); }},
      {2, 0, [](uint8_t s) { return s; }},  // only the value 1 switches an option on
      {-1, 0, [](uint8_t s) { return s; }},
      {0, 1, [](uint8_t s) { return static_cast<uint8_t>((s + 127) % 256); }},
      {0, 2, [](uint8_t s) { return s; }},
      {1, 1, [](uint8_t s) { return static_cast<uint8_t>(255 - (s + 127) % 256); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("invert " + std::to_string(c.invert) + " bias " + std::to_string(c.bias));
    ZELBITMAP h = nullptr;
    ASSERT_EQ(zelCreateBitmap(&record, &h, c.invert, c.bias), ZELQUARNE_SENSOR_OK);
    const Picture p = read(h);
    EXPECT_EQ(p.width, 250);
    EXPECT_EQ(p.height, 3);
    std::vector<uint8_t> expected(bytes.size());
    // Element i is compared with element i, so the test also pins the row order and the absence of
    // padding in the output.
    for (size_t i = 0; i < bytes.size(); ++i) expected[i] = c.expected(bytes[i]);
    EXPECT_EQ(p.pixels, expected);
    EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
  }
  EXPECT_EQ(bytes, ramp(3 * 250));  // the record is only read
}

TEST_F(BitmapApi, RecordsWithoutAGrayImageGetTheStockBitmap) {
  std::vector<uint8_t> bytes = ramp(64);
  const struct {
    const char* what;
    bool nullRecord;
    void* data;
    uint32_t rows, columns, dataType;
  } cases[] = {
      {"null record", true, nullptr, 0, 0, 0},
      {"no data", false, nullptr, 8, 8, ZELQUARNE_DATATYPE_GRAY},
      {"zero rows", false, bytes.data(), 0, 8, ZELQUARNE_DATATYPE_GRAY},
      {"zero columns", false, bytes.data(), 8, 0, ZELQUARNE_DATATYPE_GRAY},
      {"image wanted, not delivered", false, bytes.data(), 8, 8, ZELQUARNE_DATATYPE_GRAY_WANTED},
      // The bytes start with the seven channel sizes, not pixels.
      {"raw data", false, bytes.data(), 8, 8, ZELQUARNE_DATATYPE_RAW},
      // During a scan the pointer is the library's capture container.
      {"capture attached", false, bytes.data(), 8, 8, kAttached},
      {"capture attached to a grey record", false, bytes.data(), 8, 8,
       ZELQUARNE_DATATYPE_GRAY | kAttached},
      {"raw with capture attached", false, bytes.data(), 8, 8, ZELQUARNE_DATATYPE_RAW | kAttached},
      {"unknown type", false, bytes.data(), 8, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder is built with the case's own sizes, even zero ones; pointer and type are then
    // replaced in the copy, leaving the holder's record as it was.
    LibraryGrayRecord held(bytes, c.rows, c.columns);
    ZELQUARNE_FINGERPRINT record = held.record;
    record.pFingerprintData = c.data;
    record.dataType = c.dataType;
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&record);  // must be overwritten
    // Invert and bias are both switched on here, yet the stock picture must come back unaltered,
    // so the options apply to record images only.
    ASSERT_EQ(zelCreateBitmap(c.nullRecord ? nullptr : &record, &h, 1, 1), ZELQUARNE_SENSOR_OK);
    EXPECT_TRUE(isStock(read(h)));
    EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
  }
  EXPECT_EQ(bytes, ramp(64));
}

TEST_F(BitmapApi, BadArgumentsGetTheirCodes) {
  std::vector<uint8_t> bytes = ramp(16);
  LibraryGrayRecord held(bytes, 4, 4);
  ZELQUARNE_FINGERPRINT record = held.record;
  // Without somewhere to put the handle the call reports the general failure, not
  // invalidParameter.
  EXPECT_EQ(zelCreateBitmap(&record, nullptr, 0, 0), ZELQUARNE_SENSOR_failed);
  EXPECT_EQ(zelCreateBitmapWithMinutiae(&record, nullptr, nullptr, 0, 0), ZELQUARNE_SENSOR_failed);

  // The accepted version is 1; its two neighbours and the largest value are refused, and the
  // preset handle must be cleared each time.
  for (uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
    record.m_version = version;
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&record);
    EXPECT_EQ(zelCreateBitmap(&record, &h, 0, 0), ZELQUARNE_SENSOR_invalidParameter) << version;
    EXPECT_EQ(h, nullptr);
  }

  int32_t w = 0, ht = 0;
  uint8_t buffer[16];
  int notABitmap = 0;
  // A pointer to ordinary memory that was never handed out as a bitmap. It has to be refused like
  // null, and the variable is checked afterwards to show that nothing was written through it.
  ZELBITMAP foreign = reinterpret_cast<ZELBITMAP>(&notABitmap);
  for (ZELBITMAP bad : {static_cast<ZELBITMAP>(nullptr), foreign}) {
    EXPECT_EQ(zelDeleteBitmap(bad), ZELQUARNE_SENSOR_invalidParameter);
    EXPECT_EQ(zelGetBitmapSize(bad, &w, &ht), ZELQUARNE_SENSOR_invalidParameter);
    EXPECT_EQ(zelGetBitmapPixels(bad, buffer, sizeof buffer), ZELQUARNE_SENSOR_invalidParameter);
  }
  EXPECT_EQ(notABitmap, 0);

  record.m_version = 1;
  // A valid handle from here on, so the refusals that follow can come only from the other
  // arguments.
  ZELBITMAP h = nullptr;
  ASSERT_EQ(zelCreateBitmap(&record, &h, 0, 0), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelGetBitmapSize(h, nullptr, &ht), ZELQUARNE_SENSOR_invalidParameter);
  EXPECT_EQ(zelGetBitmapSize(h, &w, nullptr), ZELQUARNE_SENSOR_invalidParameter);
  EXPECT_EQ(zelGetBitmapPixels(h, nullptr, 16), ZELQUARNE_SENSOR_invalidParameter);
  // The 4 x 4 picture needs 16 bytes, so 15 is one short. The filler shows that the export refuses
  // outright instead of copying what would fit.
  std::memset(buffer, 0xCD, sizeof buffer);
  EXPECT_EQ(zelGetBitmapPixels(h, buffer, 15), ZELQUARNE_SENSOR_invalidParameter);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0xCD);  // a short buffer is left alone
  EXPECT_EQ(zelGetBitmapPixels(h, buffer, 0), ZELQUARNE_SENSOR_invalidParameter);
  EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
  // Deleted handles are stale: refused, not freed twice.
  EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_invalidParameter);
  EXPECT_EQ(zelGetBitmapSize(h, &w, &ht), ZELQUARNE_SENSOR_invalidParameter);
}

TEST_F(BitmapApi, OversizedRecordsFailBeforeReadingOrAllocating) {
  // The data is 16 bytes: any copy of rows x columns would read past it (and the sanitizer
  // build would stop), any allocation of that size would take gigabytes.
  std::vector<uint8_t> bytes = ramp(16);
  // The cases separate several limits. 0x80000000 x 1 is 2^31 pixels, which fits an unsigned
  // 32-bit count but not a signed one, and 46341 x 46341 is 2147488281, about 4600 above
  // INT32_MAX, although each side is small.
  const struct {
    uint32_t rows, columns;
  } cases[] = {
      {65536, 65536},            // 32-bit products wrap to 0
      {65537, 65535},            // ... or to a small number
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x80000000u, 1},          // sides beyond a signed 32-bit count
      {1, 0x80000000u},
      {46341, 46341},            // pixel count beyond INT32_MAX
  };
  for (const auto& c : cases) {
    LibraryGrayRecord held(bytes, c.rows, c.columns);
    const ZELQUARNE_FINGERPRINT record = held.record;
    // Preset to a non-null address, so the null check below proves that the failing call cleared
    // it.
    ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&bytes);
    EXPECT_EQ(zelCreateBitmap(&record, &h, 0, 0), ZELQUARNE_SENSOR_failed)
        << c.rows << " x " << c.columns;
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(BitmapApi, WithMinutiaeIsTheSamePictureAndIgnoresItsReservedArgument) {
  std::vector<uint8_t> bytes = ramp(5 * 7);
  LibraryGrayRecord held(bytes, 5, 7);
  const ZELQUARNE_FINGERPRINT record = held.record;
  // Its address is passed as the reserved argument, and the unchanged value at the end shows that
  // nothing was stored there.
  int junk = 12345;
  // The null record takes the stock picture path, so both sources of a picture are compared. The
  // cast gives the two list elements one common type, which the loop needs.
  for (const ZELQUARNE_FINGERPRINT* r : {&record, static_cast<const ZELQUARNE_FINGERPRINT*>(nullptr)}) {
    ZELBITMAP plain = nullptr, withMinutiae = nullptr;
    ASSERT_EQ(zelCreateBitmap(r, &plain, 1, 0), ZELQUARNE_SENSOR_OK);
    ASSERT_EQ(zelCreateBitmapWithMinutiae(r, &junk, &withMinutiae, 1, 0), ZELQUARNE_SENSOR_OK);
    const Picture a = read(plain), b = read(withMinutiae);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.pixels, b.pixels);
    // read() left both handles alive, so they are deleted here in every pass, before the next pass
    // replaces them.
    EXPECT_EQ(zelDeleteBitmap(plain), ZELQUARNE_SENSOR_OK);
    EXPECT_EQ(zelDeleteBitmap(withMinutiae), ZELQUARNE_SENSOR_OK);
  }
  EXPECT_EQ(junk, 12345);
}

TEST_F(BitmapApi, RealFingerprintRoundTrips) {
  const std::string dir = test::fingerprintDir();
  if (dir.empty()) GTEST_SKIP() << "the shared fingerprint folder is absent";
  GrayPicture picture;
  std::string error;
  ASSERT_TRUE(readPgm(dir + "/fvc2000_db1b_101_1.pgm", &picture, &error)) << error;
  LibraryGrayRecord held(picture.pixels, static_cast<uint32_t>(picture.height),
                 static_cast<uint32_t>(picture.width));
  const ZELQUARNE_FINGERPRINT record = held.record;
  ZELBITMAP h = nullptr;
  ASSERT_EQ(zelCreateBitmap(&record, &h, 0, 0), ZELQUARNE_SENSOR_OK);
  const Picture p = read(h);
  EXPECT_EQ(p.width, picture.width);
  EXPECT_EQ(p.height, picture.height);
  // Pixels must match in file order, so a record image is not flipped on the way through, unlike
  // the stock picture in isStock().
  EXPECT_EQ(p.pixels, picture.pixels);
  EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
