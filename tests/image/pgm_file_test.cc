#include "image/pgm_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"

namespace zel {
namespace {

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
  ASSERT_TRUE(parsePgm(reinterpret_cast<const uint8_t*>(bytes), sizeof bytes - 1, &p, &error)) << error;
  EXPECT_EQ(p.pixels[0], 255);
  EXPECT_EQ(p.pixels[1], 0);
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
