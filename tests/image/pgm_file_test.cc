// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/pgm_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace zel {
namespace {

// Exercises the PGM code at two levels: parsePgm on bytes in memory, and readPgm and writePgm on
// files, mostly in the scratch directory. A refusal must come back as false with a message in the
// error string, and the file cases also look for a fragment of that message to tell which check
// refused. The successful reads compare sizes or pixels, and the last test skips itself when its
// sample images are absent.
TEST(PgmFile, RoundTrip) {
  GrayPicture in;
  in.width = 3;
  in.height = 2;
  in.pixels = {0, 1, 2, 253, 254, 255};
  const std::string path = test::scratchDir() + "/round.pgm";
  std::string error;
  ASSERT_TRUE(writePgm(path, in, &error)) << error;
  GrayPicture out;
  ASSERT_TRUE(readPgm(path, &out, &error)) << error;
  EXPECT_EQ(out.width, 3);
  EXPECT_EQ(out.height, 2);
  EXPECT_EQ(out.pixels, in.pixels);
}

TEST(PgmFile, MalformedInputIsRefused) {
  struct Case {
    const char* bytes;
    // The length is given apart from the pointer because the 16-bit case contains zero bytes,
    // where strlen would stop early.
    size_t size;
  };
  const Case cases[] = {
      {"P2 1 1 255\n0", 12},          // ascii variant
      {"P5 0 1 255\n", 11},           // zero width
      {"P5 1 1 65535\n\0\0", 15},     // 16-bit
      {"P5 2 2 255\n\1\2\3", 14},     // short pixel data
      {"P5 99999999 1 255\n", 18},    // absurd size
      {"P5", 2},
  };
  for (const auto& c : cases) {
    GrayPicture p;
    std::string error;
    EXPECT_FALSE(parsePgm(reinterpret_cast<const uint8_t*>(c.bytes), c.size, &p, &error)) << c.bytes;
    EXPECT_FALSE(error.empty());
  }
}

TEST(PgmFile, CommentsAndSmallMaxvalAreRead) {
  const char bytes[] = "P5\n# made by hand\n2 1\n15\n\x0f\x00";
  GrayPicture p;
  std::string error;
  // Minus one drops the literal's own terminator but keeps the written \x00, which is the second
  // pixel.
  ASSERT_TRUE(parsePgm(reinterpret_cast<const uint8_t*>(bytes), sizeof bytes - 1, &p, &error)) << error;
  // Samples are stretched to the full range by maxval: 15 of 15 becomes 255.
  EXPECT_EQ(p.pixels[0], 255);
  EXPECT_EQ(p.pixels[1], 0);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on file before a
  // test reads them back.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(PgmFile, FilesThatAreNoPicturesAreErrorsNotExceptions) {
  const std::string dir = test::scratchDir();
  const std::string pixels = "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06";
  // Leaves four of the six pixels that 3 x 2 calls for.
  writeBytes(dir + "/short.pgm", pixels.substr(0, pixels.size() - 2));
  // Only the length of the comment is wrong here; the 600 characters in
  // ReadsTheHeadersPixelsAndNothingBeyond are accepted.
  writeBytes(dir + "/comment.pgm", "P5\n#" + std::string(70000, 'x') + "\n3 2\n255\n\x01\x02\x03\x04\x05\x06");
  writeBytes(dir + "/empty.pgm", "");
  std::filesystem::create_directories(dir + "/folder.pgm");
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir + "/folder.pgm", "read error"},
      {"/dev/null", "not a binary PGM"},
      // An endless device: the header is checked before anything else is read.
      {"/dev/zero", "not a binary PGM"},
      {dir + "/short.pgm", "short"},
      {dir + "/comment.pgm", "malformed PGM header"},
      {dir + "/empty.pgm", "not a binary PGM"},
      {dir + "/missing.pgm", "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GrayPicture p;
    std::string error;
    EXPECT_FALSE(readPgm(c.path, &p, &error));
    // Matches a fragment, so the rest of the message is free to change.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(PgmFile, ReadsTheHeadersPixelsAndNothingBeyond) {
  const std::string path = test::scratchDir() + "/junk.pgm";
  // A header split over the first read's boundary, then the pixels, then junk.
  const std::string header = "P5\n# " + std::string(600, 'c') + "\n3 2\n255\n";
  writeBytes(path, header + "\x01\x02\x03\x04\x05\x06" + std::string(100000, '\x7f'));
  GrayPicture p;
  std::string error;
  ASSERT_TRUE(readPgm(path, &p, &error)) << error;
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
  // Comparing whole vectors also checks the length, so a single junk byte taken in would fail.
  EXPECT_EQ(p.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(PgmFile, RealImagesLoad) {
  const std::string dir = test::fingerprintDir();
  if (dir.empty()) GTEST_SKIP() << "../shared/data/fingerprints is absent";
  GrayPicture p;
  std::string error;
  ASSERT_TRUE(readPgm(dir + "/fvc2000_db1b_101_1.pgm", &p, &error)) << error;
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 300);
}

}  // namespace
}  // namespace zel
