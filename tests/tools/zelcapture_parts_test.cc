// SPDX-License-Identifier: LGPL-2.1-or-later
// zelcapture's own parts: the command line, the quality words, and the picture files read back
// by an outside decoder (ImageMagick).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "image_files.h"
#include "quality_words.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zelcapture {
namespace {

TEST(ZelcaptureCommandLine, OptionsAndTheirMistakes) {
  Options o;
  std::string error;
  // The same Options object goes through all three successful parses in this test, so the later
  // checks also show what a new parse does with values left by the one before.
  ASSERT_TRUE(parseCommandLine({"-o", "out/thumb", "--raw", "--software", "-t", "0", "-s", "2", "--no-png"}, &o, &error))
      << error;
  EXPECT_EQ(o.output, "out/thumb");
  EXPECT_TRUE(o.raw);
  EXPECT_EQ(o.kinds, 1u);
  EXPECT_EQ(o.timeoutSeconds, 0u);
  EXPECT_EQ(o.sensorIndex, 2u);
  EXPECT_FALSE(o.png);
  EXPECT_TRUE(o.bmp);
  ASSERT_TRUE(parseCommandLine({"--timeout=45", "--output=x"}, &o, &error)) << error;
  EXPECT_EQ(o.timeoutSeconds, 45u);
  EXPECT_EQ(o.output, "x");
  // An empty command line succeeds and puts the defaults back: sensorIndex goes from 2 to 1 and
  // output from "x" to "fingerprint". A parse therefore starts from the defaults and does not add
  // to what the object held.
  ASSERT_TRUE(parseCommandLine({}, &o, &error));
  EXPECT_EQ(o.sensorIndex, 1u);
  EXPECT_EQ(o.output, "fingerprint");

  // The first element spells out its type because the braced lists after it have none from which
  // the loop could deduce one. The time-outs bracket the range: 0 and 45 pass above, while -1,
  // 3601 and "5s" are refused.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--timeout"}, {"--timeout", "-1"}, {"--timeout", "3601"}, {"-t", "5s"},
        {"--sensor", "x"}, {"-o", ""}, {"--raw=1"}, {"--wat"}, {"extra"}}) {
    SCOPED_TRACE(bad.empty() ? "" : bad[0]);
    // The marker in output shows that a refused line leaves the caller's object alone, even when
    // some of its options could have been read.
    Options untouched;
    untouched.output = "kept";
    error.clear();
    EXPECT_FALSE(parseCommandLine(bad, &untouched, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(untouched.output, "kept");
  }
  const std::string help = helpText("zelcapture");
  for (const char* word : {"--raw", "--timeout", "--software", "Exit codes", "ZEL_SOFTWARE_SENSOR_FILE"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(ZelcaptureQuality, FlagsInWords) {
  EXPECT_EQ(qualityWords(0), "good");
  EXPECT_EQ(qualityWords(0x80000002u), "rejected, swipe too fast");
  EXPECT_EQ(qualityWords(0x10u), "swipe slow");
  EXPECT_EQ(qualityWords(0x1u), "other flags 0x00000001");
  // Known bits become words in a fixed order, and the bits without words are gathered at the end
  // as eight hex digits. Here 0x80000104 gives "rejected", the words for 0x4, then 0x00000100.
  EXPECT_EQ(qualityWords(0x80000000u | 0x4u | 0x100u), "rejected, swipe too short or started too late, other flags 0x00000100");
}

// What a system tool writes to its standard output.
std::string run(const std::vector<std::string>& args) {
  // args[0] is the program, so args must not be empty. The exit code is dropped: a tool that fails
  // shows only through output that does not match.
  return zel::test::runProgram(args[0], {args.begin() + 1, args.end()}, {}, 30000, zel::test::Output::captureStdout)
      .output;
}

// Widths that need BMP line padding and one that does not; every pixel distinct by position,
// so a flipped, shifted or padded line shows.
TEST(ZelcapturePictures, OutsideReaderSeesThePixelsTheRightWayUp) {
  if (!zel::test::programsOnPath({"convert", "identify"})) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string dir = zel::test::scratchDir();
  // BMP lines fill up to a multiple of four bytes: 5 grey bytes take 8, 243 take 244, and 8 need
  // no padding.
  for (uint32_t columns : {5u, 8u, 243u}) {
    const uint32_t rows = 7;
    SCOPED_TRACE(columns);
    std::vector<uint8_t> pixels(rows * columns);
    // The cast keeps the low eight bits: row 6, column 242 gives 1880, stored as 88.
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < columns; ++c) pixels[r * columns + c] = static_cast<uint8_t>(r * 31 + c * 7);
    const std::string bmp = dir + "/p" + std::to_string(columns) + ".bmp";
    const std::string png = dir + "/p" + std::to_string(columns) + ".png";
    std::string error;
    ASSERT_TRUE(writeGreyBmp(bmp, pixels.data(), rows, columns, 500, 250, &error)) << error;
    ASSERT_TRUE(writeGreyPng(png, pixels.data(), rows, columns, 500, 250, &error)) << error;
    for (const std::string& f : {bmp, png}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(run({"identify", "-format", "%w %h", f}), std::to_string(columns) + " " + std::to_string(rows));
      // "gray:-" writes bare samples without a header, top row first, so the output must be
      // exactly rows * columns bytes.
      const std::string got = run({"convert", f, "-depth", "8", "gray:-"});
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 1701 raw bytes.
      EXPECT_TRUE(got == std::string(pixels.begin(), pixels.end()));
    }
  }
  std::string error;
  uint8_t one = 0;
  // Zero rows must be refused with a reason; `one` only supplies a valid pointer.
  EXPECT_FALSE(writeGreyBmp(dir + "/empty.bmp", &one, 0, 5, 500, 500, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(writeGreyBmp(dir + "/no/such/folder.bmp", &one, 1, 1, 500, 500, &error));
}

}  // namespace
}  // namespace zelcapture
