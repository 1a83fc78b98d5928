// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/features/binarize_image.h"
#include "image/features/feature_extractor.h"
#include "image/features/geometry.h"
#include "image/pgm_file.h"
#include "simulator/fingerprint_synthesiser.h"
#include "support/test_support.h"

namespace zel::features {
namespace {

// Drives extract and binarizeImage end to end on flat, striped, synthesised and stored fingerprint
// pictures. The extract tests go through run, which works on a copy of the picture and gathers the
// verdict, the quality, the rewritten pixels, the orientation field and the result into one
// Extraction. The result is then checked for the rules it must keep, or against a second run to
// show that the same picture gives the same answer. The binarizeImage tests hand over raw byte
// buffers instead, and cover refused arguments, other resolutions and a short feature list.
struct Extraction {
  int32_t verdict = 0;
  int quality = -1;
  std::vector<uint8_t> binary;
  std::vector<uint8_t> orientation;
  std::unique_ptr<ExtractionResult> result = std::make_unique<ExtractionResult>();
};

Extraction run(const GrayPicture& picture, const ExtractionContext& context = {}) {
  Extraction e;
  // extract overwrites the pixels through the row pointers, so it gets a copy and the caller's
  // picture stays as the untouched input to compare with.
  e.binary = picture.pixels;
  std::vector<uint8_t*> rows(picture.height);
  // The row pointers lead into e.binary, which must not be resized between here and the call to
  // extract.
  for (int y = 0; y < picture.height; ++y)
    rows[y] = e.binary.data() + static_cast<size_t>(y) * picture.width;
  ExtractionExtras extras;
  e.verdict = extract(picture.width, picture.height, rows.data(), e.result.get(), context, &extras);
  e.quality = extras.quality;
  e.orientation = std::move(extras.orientation);
  return e;
}

GrayPicture uniform(int width, int height, uint8_t value) {
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.assign(static_cast<size_t>(width) * height, value);
  return p;
}

// Entries are compared only up to the counts, so both counts are asserted before their loops. A
// fatal failure here returns from this helper alone; the calling test goes on.
void expectSameResult(const ExtractionResult& a, const ExtractionResult& b) {
  EXPECT_EQ(a.ridgeCoverage, b.ridgeCoverage);
  ASSERT_EQ(a.minutiaeCount, b.minutiaeCount);
  for (int i = 0; i < a.minutiaeCount; ++i) {
    EXPECT_EQ(a.x[i], b.x[i]);
    EXPECT_EQ(a.y[i], b.y[i]);
    EXPECT_EQ(a.direction[i], b.direction[i]);
    EXPECT_EQ(a.type[i], b.type[i]);
    EXPECT_EQ(a.quality[i], b.quality[i]);
  }
  ASSERT_EQ(a.singularCount, b.singularCount);
  for (int i = 0; i < a.singularCount; ++i) {
    EXPECT_EQ(a.sx[i], b.sx[i]);
    EXPECT_EQ(a.sy[i], b.sy[i]);
    EXPECT_EQ(a.sdir[i], b.sdir[i]);
    EXPECT_EQ(a.sidx[i], b.sidx[i]);
  }
  EXPECT_EQ(a.mapWidth, b.mapWidth);
  EXPECT_EQ(a.mapHeight, b.mapHeight);
  // This compares the whole array, including cells outside mapWidth x mapHeight, so those must be
  // repeatable as well.
  EXPECT_EQ(std::memcmp(a.map, b.map, sizeof a.map), 0);
}

// What every extraction must leave: a binary picture, white wherever the area is unusable,
// and minutiae only at usable ridge pixels with valid fields.
void expectWellFormed(const GrayPicture& picture, const Extraction& e) {
  // The loop below indexes orientation with positions in binary, so the sizes have to agree first.
  ASSERT_EQ(e.orientation.size(), picture.pixels.size());
  for (size_t i = 0; i < e.binary.size(); ++i) {
    ASSERT_TRUE(e.binary[i] == 0 || e.binary[i] == 255)
        << "pixel " << i << " is " << int(e.binary[i]);
    if (e.orientation[i] & kMaskBit) {
      ASSERT_EQ(e.binary[i], 255) << "masked pixel " << i;
    }
  }
  const ExtractionResult& r = *e.result;
  ASSERT_GE(r.minutiaeCount, 0);
  ASSERT_LE(r.minutiaeCount, kMaxMinutiae);
  for (int i = 0; i < r.minutiaeCount; ++i) {
    // Minutiae keep 10 pixels from each edge: a picture 40 wide allows x from 10 to 29, and one 16
    // wide allows none at all.
    ASSERT_GE(r.x[i], 10);
    ASSERT_LT(r.x[i], picture.width - 10);
    ASSERT_GE(r.y[i], 10);
    ASSERT_LT(r.y[i], picture.height - 10);
    ASSERT_GE(r.direction[i], 0);
    // Directions count in steps of 1.5 degrees, so 240 is a full turn and would have to be stored
    // as 0.
    ASSERT_LT(r.direction[i], 240);
    ASSERT_TRUE(r.type[i] == 0 || r.type[i] == 1);
    ASSERT_GE(r.quality[i], 0);
    ASSERT_LE(r.quality[i], 255);
    // The position was checked against the picture's sides above, which keeps this index inside
    // the orientation field.
    ASSERT_EQ(e.orientation[static_cast<size_t>(r.y[i]) * picture.width + r.x[i]] & kMaskBit, 0);
  }
  if (r.minutiaeCount > 1) {
    for (int i = 1; i < r.minutiaeCount; ++i) {
      // The order is strict, so duplicates fail too: (30, 20) followed by (5, 21) passes, while
      // (12, 20) twice does not.
      ASSERT_TRUE(r.y[i] > r.y[i - 1] || (r.y[i] == r.y[i - 1] && r.x[i] > r.x[i - 1]))
          << "minutiae stay in row order";
    }
  }
  for (int i = 0; i < r.singularCount; ++i) {
    ASSERT_TRUE(r.sidx[i] == 1 || r.sidx[i] == -1);
    ASSERT_GE(r.sdir[i], 0);
    ASSERT_LT(r.sdir[i], 240);
  }
}

TEST(Extraction, UniformGreyHasNothingUsable) {
  const GrayPicture grey = uniform(64, 48, 128);
  const Extraction e = run(grey);
  EXPECT_EQ(e.verdict, 0);
  // Quality runs downwards: low values are good, and 255 goes with a picture where nothing is
  // usable.
  EXPECT_EQ(e.quality, 255);
  EXPECT_EQ(e.result->minutiaeCount, 0);
  EXPECT_EQ(e.result->singularCount, 0);
  EXPECT_EQ(e.result->ridgeCoverage, 0);
  EXPECT_EQ(e.binary, std::vector<uint8_t>(grey.pixels.size(), 255));
  for (uint8_t o : e.orientation) ASSERT_EQ(o, kMaskBit | kNoOrientation);
  // Blocks are 16 pixels wide and high, so 64 x 48 pixels give 4 x 3 blocks.
  ASSERT_EQ(e.result->mapWidth, 4);
  ASSERT_EQ(e.result->mapHeight, 3);
  for (int by = 0; by < 3; ++by) {
    // Map rows lie kMaxMapSide cells apart, whatever mapWidth is.
    for (int bx = 0; bx < 4; ++bx) EXPECT_EQ(e.result->map[by * kMaxMapSide + bx], 255);
  }
  ExtractionContext quality;
  quality.returnQuality = 1;
  // With returnQuality set the verdict carries the quality figure itself, here 255, instead of 0
  // or 1.
  EXPECT_EQ(run(grey, quality).verdict, 255);
}

TEST(Extraction, BlockMapSizeFollowsTheImage) {
  const struct {
    int width, height, mapWidth, mapHeight;
  } cases[] = {{40, 40, 2, 2}, {16, 16, 1, 1}, {47, 31, 2, 1}, {2048, 16, 128, 1}};
  for (const auto& c : cases) {
    GrayPicture p = uniform(c.width, c.height, 0);
    for (int y = 0; y < c.height; ++y) {
      // Diagonal stripes four pixels wide along the row: x + y from 0 to 3 gives 0, from 4 to 7
      // gives 200, then 0 again.
      for (int x = 0; x < c.width; ++x) p.at(x, y) = static_cast<uint8_t>(((x + y) / 4) % 2 * 200);
    }
    const Extraction e = run(p);
    EXPECT_EQ(e.result->mapWidth, c.mapWidth) << c.width << "x" << c.height;
    EXPECT_EQ(e.result->mapHeight, c.mapHeight) << c.width << "x" << c.height;
    // No block is two blocks away from every edge, so no singular point can be found.
    EXPECT_EQ(e.result->singularCount, 0);
    expectWellFormed(p, e);
  }
}

TEST(Extraction, SidesOutsideTheRangeAreLeftAlone) {
  // Each size breaks one limit by a single pixel: 15 is just below the smallest side of 16, and
  // 2049 just above the largest of 2048.
  for (const auto& size : {std::pair{15, 100}, std::pair{100, 15}, std::pair{2049, 16}}) {
    GrayPicture p = uniform(size.first, size.second, 77);
    const Extraction e = run(p);
    EXPECT_EQ(e.verdict, 0);
    // A verdict of 0 also comes from an unusable picture, so the unchanged pixels are what show
    // the refusal; a processed flat picture would have turned white.
    EXPECT_EQ(e.binary, p.pixels);
  }
}

TEST(Extraction, SynthesisedPrintGivesPlausibleStableFeatures) {
  sim::SynthesisOptions options;
  options.seed = 7;
  const GrayPicture print = sim::synthesiseFingerprint(options);
  const Extraction first = run(print);
  expectWellFormed(print, first);
  EXPECT_EQ(first.verdict, 1);
  EXPECT_GE(first.result->minutiaeCount, 5);
  EXPECT_LT(first.result->minutiaeCount, 150);
  int black = 0;
  for (uint8_t b : first.binary) black += b == 0;
  // An all-white picture would satisfy expectWellFormed, so at least some real ridge area is
  // demanded here.
  EXPECT_GT(black, static_cast<int>(first.binary.size() / 10));

  // run starts from fresh buffers each time, so a difference here would come from state kept
  // between calls.
  const Extraction second = run(print);
  EXPECT_EQ(first.binary, second.binary);
  EXPECT_EQ(first.orientation, second.orientation);
  expectSameResult(*first.result, *second.result);
}

TEST(BinarizeImage, RefusedInputsLeaveTheBytesUnchanged) {
  ExtractionContext context;
  // Big enough for the largest case, 3000 x 200, so one buffer serves them all.
  std::vector<uint8_t> bytes(3000 * 200, 90);
  const std::vector<uint8_t> before = bytes;
  FeaturePoint features[4];
  // Starts at a value no refusal should leave, so the first case shows that the count is written
  // even when nothing is processed.
  int32_t count = 99;
  const struct {
    uint32_t columns, rows, dpi;
    const ExtractionContext* context;
    int32_t expected;
  } cases[] = {
      {300, 300, 500, nullptr, kBinarizeNoContext},
      {300, 300, 49, &context, kBinarizeBadResolution},
      {300, 300, 5001, &context, kBinarizeBadResolution},
      {300, 300, 0, &context, kBinarizeBadResolution},
      {3000, 200, 500, &context, kBinarizeBadSize},  // 3000 columns at 500 dpi
      {2201, 200, 537, &context, kBinarizeBadSize},  // 2049.3 columns at 500 dpi
      {150, 300, 5000, &context, kBinarizeBadSize},  // 15 columns at 500 dpi
      {300, 159, 5000, &context, kBinarizeBadSize},  // 15.9 rows
      {300, 300, 500, &context, kBinarizeBadSize},   // no bytes (below)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " at " << c.dpi);
    bytes = before;
    // The last case is recognised by its address, which works because the loop takes the cases by
    // reference. A new case has to go before it, or the null buffer moves to the wrong one.
    const bool noBytes = &c == &cases[std::size(cases) - 1];
    const int32_t got = binarizeImage(c.columns, c.rows, noBytes ? nullptr : bytes.data(), c.dpi,
                                      features, 4, &count, c.context);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bytes, before);
  }
  // Both limits are inclusive: 2048 x 16 pixels at 500 dpi are processed.
  bytes.assign(2048 * 16, 90);
  EXPECT_EQ(binarizeImage(2048, 16, bytes.data(), 500, features, 4, &count, &context),
            kBinarizeFailed);
  // White bytes show that the picture was processed, although the result is kBinarizeFailed; the
  // refusals above leave the 90s in place.
  EXPECT_EQ(bytes, std::vector<uint8_t>(2048 * 16, 255));
}

TEST(BinarizeImage, SamplesThroughTheWorkingResolutionAndBack) {
  sim::SynthesisOptions options;
  options.seed = 3;
  options.width = 240;
  options.height = 320;
  const GrayPicture print = sim::synthesiseFingerprint(options);
  // The same print at 1000 dpi: every pixel doubled. Sampled down it is the 500-dpi print, so
  // the binarised result is the 500-dpi one with every pixel doubled again.
  std::vector<uint8_t> doubled(static_cast<size_t>(print.width) * 2 * print.height * 2);
  for (int y = 0; y < print.height * 2; ++y) {
    for (int x = 0; x < print.width * 2; ++x) {
      // Each source pixel fills a 2 x 2 square: columns 4 and 5 of rows 2 and 3 all come from
      // pixel (2, 1).
      doubled[static_cast<size_t>(y) * print.width * 2 + x] = print.at(x / 2, y / 2);
    }
  }
  ExtractionContext context;
  std::vector<uint8_t> direct = print.pixels;
  FeaturePoint directFeatures[500], doubledFeatures[500];
  int32_t directCount = 0, doubledCount = 0;
  const int32_t directResult = binarizeImage(print.width, print.height, direct.data(), 500,
                                             directFeatures, 500, &directCount, &context);
  const int32_t doubledResult = binarizeImage(print.width * 2, print.height * 2, doubled.data(),
                                              1000, doubledFeatures, 500, &doubledCount, &context);
  EXPECT_EQ(directResult, doubledResult);
  for (int y = 0; y < print.height * 2; ++y) {
    for (int x = 0; x < print.width * 2; ++x) {
      ASSERT_EQ(doubled[static_cast<size_t>(y) * print.width * 2 + x],
                direct[static_cast<size_t>(y / 2) * print.width + x / 2])
          << x << "," << y;
    }
  }
  ASSERT_EQ(directCount, doubledCount);
  ASSERT_GT(directCount, 0);
  for (int i = 0; i < directCount; ++i) {
    // Positions come back in the pixels of the caller's picture, so x = 100 at 500 dpi becomes 200
    // at 1000 dpi, while directions do not change with scale.
    EXPECT_EQ(doubledFeatures[i].x, directFeatures[i].x * 2);
    EXPECT_EQ(doubledFeatures[i].y, directFeatures[i].y * 2);
    EXPECT_EQ(doubledFeatures[i].direction, directFeatures[i].direction);
  }
  // A features area too small for the list takes what fits.
  std::vector<uint8_t> again = print.pixels;
  int32_t small = 0;
  // This call overwrites the start of directFeatures, so it must follow the comparison above. The
  // count goes to small, which leaves directCount holding the full number.
  binarizeImage(print.width, print.height, again.data(), 500, directFeatures, 2, &small, &context);
  EXPECT_EQ(small, std::min(2, directCount));
  // The short list limits only the features returned; the binarised picture is the same as with
  // room for 500.
  EXPECT_EQ(again, direct);
}

// Real prints: the good ones succeed with tens of minutiae; every one gives a well-formed,
// repeatable result.
TEST(Extraction, RealFingerprints) {
  const std::string dir = zel::test::fingerprintDir();
  if (dir.empty()) GTEST_SKIP() << "the shared fingerprint folder is absent";
  const struct {
    const char* name;
    bool good;
  } prints[] = {
      {"fvc2000_db1b_101_1", true},  {"fvc2000_db1b_101_3", true},  {"fvc2000_db2b_105_7", true},
      {"fvc2000_db3b_107_5", true},  {"fvc2002_db1b_102_1", true},  {"fvc2002_db1b_102_2", true},
      {"fvc2004_db2b_106_3", true},  {"fvc2004_db3b_101_1", true},  {"fvc2004_db3b_101_2", true},
      {"fvc2000_db1b_110_3", false}, {"fvc2000_db2b_110_1", false}, {"fvc2000_db3b_105_5", false},
  };
  for (const auto& print : prints) {
    SCOPED_TRACE(print.name);
    GrayPicture picture;
    std::string error;
    ASSERT_TRUE(readPgm(dir + "/" + print.name + ".pgm", &picture, &error)) << error;
    const Extraction e = run(picture);
    expectWellFormed(picture, e);
    // The verdict is the quality held against a limit of 120, for good and poor prints alike: 119
    // gives 1 and 120 gives 0.
    EXPECT_EQ(e.verdict, e.quality < 120 ? 1 : 0);
    // Prints not marked good have no set outcome; they only need to be well formed, repeatable and
    // consistent with their quality.
    if (print.good) {
      EXPECT_EQ(e.verdict, 1);
      EXPECT_GE(e.result->minutiaeCount, 10);
      EXPECT_LT(e.result->minutiaeCount, 100);
      int usable = 0;
      // Counts the pixels whose mask bit is clear; a good print must have more than a quarter of
      // its area usable.
      for (uint8_t o : e.orientation) usable += (o & kMaskBit) == 0;
      EXPECT_GT(usable, static_cast<int>(picture.pixels.size() / 4));
      EXPECT_GT(e.result->ridgeCoverage, 100);
    }
    const Extraction again = run(picture);
    EXPECT_EQ(e.verdict, again.verdict);
    EXPECT_EQ(e.binary, again.binary);
    expectSameResult(*e.result, *again.result);
  }
}

}  // namespace
}  // namespace zel::features
