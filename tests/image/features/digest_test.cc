// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole result of the extraction, summarised by a hash, on real prints, odd
// crops, synthesised prints, noise and blank frames, and with the optional
// stages on. The kernels and the work they skip must leave every byte as it
// was: a changed digest is a changed result. Every kernel path the processor
// runs gives the same digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/features/feature_extractor.h"
#include "image/pgm_file.h"
#include "kernel_paths.h"
#include "simulator/fingerprint_synthesiser.h"
#include "support/test_support.h"

namespace zel::features {
namespace {

// Runs the extraction on a picture and folds all it returns into one 64-bit number, which must
// equal a stored constant. Case and RealCase pair an input with its constant. The tests build or
// load the pictures first, then digest them inside onEveryKernelPath, so every path is held to the
// same constants. Hash depends on the order and width of what it is fed: adding, dropping or
// moving a call in digest changes every constant. Numbers go in as raw bytes in the machine's own
// byte order.
struct Hash {
  uint64_t value = 14695981039346656037ull; // FNV-1a
  void bytes(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i)
      value = (value ^ p[i]) * 1099511628211ull;
  }
  void number(int64_t v) { bytes(&v, sizeof v); }
  void numbers(const int32_t *v, int count) {
    bytes(v, sizeof(int32_t) * count);
  }
};

// Verdict, quality, binary picture, orientation and mask, and every field of
// the record.
uint64_t digest(const GrayPicture &picture, const ExtractionContext &context) {
  // extract works on the rows in place, so it gets a copy. The caller's picture stays unchanged
  // for the next kernel path, and the copy holds the binary picture afterwards.
  std::vector<uint8_t> binary = picture.pixels;
  std::vector<uint8_t *> rows(picture.height);
  // The row pointers lead into one block without gaps, so the whole picture can be hashed in a
  // single call below.
  for (int y = 0; y < picture.height; ++y)
    rows[y] = binary.data() + static_cast<size_t>(y) * picture.width;
  // make_unique value-initialises the record, and being on the heap it takes no stack space.
  auto r = std::make_unique<ExtractionResult>();
  ExtractionExtras extras;
  const int32_t verdict = extract(picture.width, picture.height, rows.data(),
                                  r.get(), context, &extras);
  Hash h;
  h.number(verdict);
  h.number(extras.quality);
  h.bytes(binary.data(), binary.size());
  h.bytes(extras.orientation.data(), extras.orientation.size());
  h.number(r->ridgeCoverage);
  h.number(r->minutiaeCount);
  // Only the first minutiaeCount entries of each array are hashed. The count goes in before them,
  // so lists of different length do not run together.
  for (const int32_t *field : {r->x, r->y, r->direction, r->type, r->quality}) {
    h.numbers(field, r->minutiaeCount);
  }
  h.number(r->singularCount);
  for (const int32_t *field : {r->sx, r->sy, r->sdir, r->sidx})
    h.numbers(field, r->singularCount);
  h.number(r->mapWidth);
  h.number(r->mapHeight);
  // Takes the full size of the member, not just mapWidth x mapHeight, so a change outside the used
  // part of the map also changes the digest.
  h.bytes(r->map, sizeof r->map);
  return h.value;
}

// The rectangle has to lie inside p. The largest crop below ends at column 63 + 255 = 318 and row
// 131 + 301 = 432 of a 320 x 440 print.
GrayPicture crop(const GrayPicture &p, int x0, int y0, int width, int height) {
  GrayPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      out.at(x, y) = p.at(x0 + x, y0 + y);
  }
  return out;
}

// The crops rely on the default size, so changing it changes their digests or puts them outside
// the print.
GrayPicture synthesised(uint32_t seed, int width = 320, int height = 440) {
  sim::SynthesisOptions options;
  options.seed = seed;
  options.width = width;
  options.height = height;
  return sim::synthesiseFingerprint(options);
}

// Uniform noise of the given spread around a grey level.
GrayPicture noise(int width, int height, uint32_t seed, int level, int spread) {
  // The C++ standard fixes the sequence of mt19937 but not the results of its distributions, so
  // the raw output with a remainder gives the same noise with every library.
  std::mt19937 random(seed);
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<size_t>(width) * height);
  for (auto &v : p.pixels) {
    // Level 200 with spread 6 gives 194 to 206. Level 128 with spread 128 can reach 256, which the
    // clamp brings down to 255.
    v = static_cast<uint8_t>(std::clamp(
        level + static_cast<int>(random() % (2 * spread + 1)) - spread, 0,
        255));
  }
  return p;
}

// A blank 640 x 480 frame with a small print in one corner, as a sensor hands a
// light touch.
GrayPicture mostlyBlank() {
  GrayPicture frame = noise(640, 480, 11, 235, 3);
  const GrayPicture print = synthesised(6, 200, 180);
  // The print covers columns 400 to 599 and rows 260 to 439, inside the frame. The rest keeps its
  // faint noise of 232 to 238.
  for (int y = 0; y < print.height; ++y) {
    for (int x = 0; x < print.width; ++x)
      frame.at(400 + x, 260 + y) = print.at(x, y);
  }
  return frame;
}

// The picture is a function, so listing or counting the cases builds nothing. settings changes a
// context that starts from the defaults.
struct Case {
  std::string name;
  std::function<GrayPicture()> picture;
  std::function<void(ExtractionContext &)> settings;
  uint64_t expected;
};

// The tests below pick cases by index, so a case put among the first nine moves the split between
// them. The last four use the same print and differ only in their settings, so their digests
// differ through the options alone.
std::vector<Case> syntheticCases() {
  const auto none = [](ExtractionContext &) {};
  return {
      {"synthesised 1", [] { return synthesised(1); }, none,
       0xbba360d8c659a2e4ull},
      {"synthesised 2", [] { return synthesised(2); }, none,
       0xc74abd5bb458b4cfull},
      {"synthesised 3 240x320", [] { return synthesised(3, 240, 320); }, none,
       0x80009bb9796c6e2dull},
      {"synthesised 4 416x560", [] { return synthesised(4, 416, 560); }, none,
       0xcb981e5b37562419ull},
      {"crop 16x16", [] { return crop(synthesised(5), 150, 200, 16, 16); },
       none, 0x50b4c4554b4e8f85ull},
      {"crop 17x23", [] { return crop(synthesised(5), 101, 137, 17, 23); },
       none, 0x39be12d2a7c1d071ull},
      {"crop 61x47", [] { return crop(synthesised(5), 33, 71, 61, 47); }, none,
       0x57cdaeb7ff8dfe4full},
      {"crop 131x97", [] { return crop(synthesised(5), 7, 9, 131, 97); }, none,
       0xa09adea25c8d1684ull},
      {"crop 255x301", [] { return crop(synthesised(5), 63, 131, 255, 301); },
       none, 0x40cb12919f7cf5adull},
      {"noise 64x64", [] { return noise(64, 64, 1, 128, 128); }, none,
       0xc17a95412add5ba6ull},
      {"noise 300x400", [] { return noise(300, 400, 2, 128, 128); }, none,
       0xd721ef79c7c28cabull},
      {"faint noise 257x129", [] { return noise(257, 129, 3, 200, 6); }, none,
       0xbb937d6d2622610aull},
      {"mostly blank 640x480", mostlyBlank, none, 0x0014e1b8c5c464f5ull},
      {"extra smoothing", [] { return synthesised(8); },
       [](ExtractionContext &c) { c.extraSmoothing = 1; },
       0x4808f68307e3105aull},
      {"mask widened and holes filled", [] { return synthesised(8); },
       [](ExtractionContext &c) {
         c.maskWiden = 1;
         c.maskHoleFill = 1;
       },
       0x227dd840f5af43aeull},
      {"single threshold, no repair", [] { return synthesised(8); },
       [](ExtractionContext &c) {
         c.binarizeMethod = 0;
         c.repairACount = 0;
         c.repairBCount2 = 0;
       },
       0x04b6437fb46c0abaull},
      {"more repair passes", [] { return synthesised(8); },
       [](ExtractionContext &c) {
         c.repairBCount1 = 2;
         c.repairACount = 3;
       },
       0xd1f707c88cc832bbull},
  };
}

// The name has neither folder nor extension; RealPrints adds both.
struct RealCase {
  const char *name;
  uint64_t expected;
};

const RealCase kReal[] = {
    {"fvc2000_db1b_101_1", 0x644ec4a1d93b023cull},
    {"fvc2000_db1b_101_3", 0x6dcc85b2b4637324ull},
    {"fvc2000_db1b_110_3", 0x6d5870c6fc673425ull},
    {"fvc2000_db2b_105_7", 0x75115e7bd8d765f1ull},
    {"fvc2000_db2b_110_1", 0xafbceb85622d340cull},
    {"fvc2000_db3b_105_5", 0x13937ece95bccae0ull},
    {"fvc2000_db3b_107_5", 0x8d38f05bc72d9253ull},
    {"fvc2000_db3b_109_3", 0xdddfbc8580025fdbull},
    {"fvc2002_db1b_102_1", 0x183badb7416d08d9ull},
    {"fvc2002_db1b_102_2", 0x30eec244d9f99e82ull},
    {"fvc2004_db1b_103_1", 0x3c6428a725f4785cull},
    {"fvc2004_db2b_106_3", 0xe190d41970f40c94ull},
    {"fvc2004_db3b_101_1", 0xe7c3a85a681c840cull},
    {"fvc2004_db3b_101_2", 0x4ac998a34ced6538ull},
    {"fvc2004_db3b_104_8", 0x92c358763a42fe7eull},
    {"fvc2004_db3b_110_3", 0x4606d798a926a78full},
};

// Digests are compared as text so that a failure prints them in the form the tables use. The
// prefix, 16 digits and the closing zero take 19 of the 24 characters.
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
  return text;
}

// Runs the cases from `from` up to but not including `to`. The pictures are made once, before the
// kernel paths are switched, so every path works on the same pixels. They are stored from 0, hence
// the index i - from.
void expectDigests(size_t from, size_t to) {
  const std::vector<Case> cases = syntheticCases();
  std::vector<GrayPicture> pictures;
  for (size_t i = from; i < to; ++i) pictures.push_back(cases[i].picture());
  onEveryKernelPath([&] {
    for (size_t i = from; i < to; ++i) {
      // A new context for each case keeps the options of one from reaching the next.
      ExtractionContext context;
      cases[i].settings(context);
      EXPECT_EQ(hex(digest(pictures[i - from], context)), hex(cases[i].expected)) << cases[i].name;
    }
  });
}

// The first nine cases are prints and crops of them; noise, the blank frame and the optional
// stages follow.
TEST(ExtractionDigest, SynthesisedPrintsAndCrops) { expectDigests(0, 9); }
// Ends at the size of the list, so a case added at the end is run without a change here.
TEST(ExtractionDigest, NoiseBlankFrameAndOptions) { expectDigests(9, syntheticCases().size()); }

TEST(ExtractionDigest, RealPrints) {
  const std::string dir = zel::test::fingerprintDir();
  if (dir.empty())
    GTEST_SKIP() << "the shared fingerprint folder is absent";
  std::vector<GrayPicture> pictures;
  for (const RealCase &c : kReal) {
    GrayPicture picture;
    std::string error;
    // A file that does not read ends the test here. Otherwise pictures would fall out of step with
    // kReal, which the loop below uses under the same index.
    ASSERT_TRUE(readPgm(dir + "/" + c.name + ".pgm", &picture, &error))
        << c.name << ": " << error;
    pictures.push_back(std::move(picture));
  }
  onEveryKernelPath([&] {
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(hex(digest(pictures[i], ExtractionContext{})),
                hex(kReal[i].expected))
          << kReal[i].name;
    }
  });
}

} // namespace
} // namespace zel::features
