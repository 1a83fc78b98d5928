// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/png_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zel {
namespace {

// Writes small PNG files to the scratch directory and reads them back as grey pictures, checking
// pixels, size and resolution. Broken variants are made by writing a valid file, loading its bytes
// and saving shortened copies, so the valid write has to succeed first. Refusals must return
// false, and those from readPng must also fill the error string.
TEST(PngFile, GreyRoundTripKeepsPixelsAndResolution) {
  const std::vector<uint8_t> pixels = {0, 1, 2, 128, 254, 255};
  const std::string path = test::scratchDir() + "/grey.png";
  std::string error;
  ASSERT_TRUE(writePng(path, pixels.data(), 3, 2, 1, 500, 250, &error)) << error;
  EXPECT_TRUE(isPngFile(path));
  GrayPicture back;
  double dpi = 0;
  ASSERT_TRUE(readPng(path, &back, &dpi, &error)) << error;
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, pixels);
  // The vertical 250 is not what comes back. PNG stores whole pixels per metre, 19685 for 500 dpi,
  // which is 499.999 dpi again, so this exact match relies on rounding.
  EXPECT_EQ(dpi, 500);
}

TEST(PngFile, ColourComesBackGreyAndNoResolutionLeavesTheCallersValue) {
  // Pure grey RGB triples stay the same grey.
  const std::vector<uint8_t> rgb = {10, 10, 10, 200, 200, 200};
  const std::string path = test::scratchDir() + "/colour.png";
  std::string error;
  ASSERT_TRUE(writePng(path, rgb.data(), 2, 1, 3, 0, 0, &error)) << error;
  GrayPicture back;
  // An arbitrary value that must survive, as the file is written with resolution 0.
  double dpi = 321;
  ASSERT_TRUE(readPng(path, &back, &dpi, &error)) << error;
  EXPECT_EQ(back.pixels, (std::vector<uint8_t>{10, 200}));
  EXPECT_EQ(dpi, 321);
}

TEST(PngFile, MalformedAndImpossibleInputIsRefused) {
  const std::string dir = test::scratchDir();
  std::string error;
  const uint8_t pixel = 0;
  EXPECT_FALSE(writePng(dir + "/empty.png", &pixel, 0, 1, 1, 0, 0, &error));
  EXPECT_FALSE(writePng(dir + "/two.png", &pixel, 1, 1, 2, 0, 0, &error));

  // A valid file cut short, and one that only starts like a PNG.
  const std::vector<uint8_t> pixels(64 * 64, 7);
  ASSERT_TRUE(writePng(dir + "/whole.png", pixels.data(), 64, 64, 1, 0, 0, &error)) << error;
  std::vector<char> bytes(4096);
  std::FILE* in = std::fopen((dir + "/whole.png").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Trims the buffer to the bytes read, so that half of its size below is a cut inside real data.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  const std::string cut = dir + "/cut.png", head = dir + "/head.png";
  // Eight bytes are just the PNG signature. The size_t{8} keeps both pairs the same type, which
  // the braced list needs.
  for (const auto& [path, size] : {std::pair{cut, bytes.size() / 2}, std::pair{head, size_t{8}}}) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, size, out);
    std::fclose(out);
  }
  for (const std::string& path : {cut, head, dir + "/missing.png"}) {
    GrayPicture picture;
    // Otherwise a message left from the previous path would satisfy the check below.
    error.clear();
    EXPECT_FALSE(readPng(path, &picture, nullptr, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
  EXPECT_FALSE(isPngFile(dir + "/missing.png"));
}

}  // namespace
}  // namespace zel
