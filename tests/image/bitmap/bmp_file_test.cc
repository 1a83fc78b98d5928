// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/bitmap/bmp_builder.h"
#include "image/bitmap/bmp_images.h"
#include "image/bitmap/bmp_reader.h"
#include "image/gray_scale_image.h"
#include "image/varray.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel {
namespace {

// Tests building, writing and reading 8-bit grey BMP files. Known pixels from pattern() or a float
// array go through a builder, and the resulting bytes are checked at fixed offsets, using these
// little-endian helpers for the header fields. Files are then read back by the project's own
// reader and, where ImageMagick is installed, by that independent program, so that builder and
// reader cannot agree on a shared mistake unnoticed. Size limits and damaged headers are tested
// separately, as they must be refused without reading pixels.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// rows x cols bytes whose values differ from row to row and column to column.
std::vector<uint8_t> pattern(uint32_t rows, uint32_t cols) {
  // Values wrap at 256: row 1, column 2 holds 31 + 14 + 1 = 46, while row 8, column 1 gives 256
  // and is stored as 0.
  std::vector<uint8_t> p(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) p[r * cols + c] = static_cast<uint8_t>(r * 31 + c * 7 + 1);
  return p;
}

TEST(BmpBuilder, HeaderPaletteAndPaddedRows) {
  struct Case {
    uint32_t rows, cols;
    // Columns rounded up to a multiple of four, as BMP lines require: 250 becomes 252 and 5
    // becomes 8, while 4 and 120 stay.
    size_t paddedRow;
  };
  const Case cases[] = {{3, 250, 252}, {1, 1, 4}, {2, 4, 4}, {5, 5, 8}, {4, 7, 8}, {171, 120, 120},
                        {2, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    const std::vector<uint8_t> pixels = pattern(c.rows, c.cols);
    std::vector<uint8_t> b;
    ASSERT_TRUE(buildBmpFromBytes(pixels.data(), c.rows, c.cols, &b));
    // Pixels start at 1078: a 14-byte file header, a 40-byte info header and 256 palette entries
    // of 4 bytes. For 3 x 250 the whole file is 1078 + 3 * 252 = 1834 bytes.
    const size_t length = 1078 + c.paddedRow * c.rows;
    ASSERT_EQ(b.size(), length);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    const struct {
      size_t offset;
      uint32_t value;
    } fields32[] = {{2, static_cast<uint32_t>(length)}, {6, 0}, {10, 1078}, {14, 40},
                    {18, c.cols}, {22, c.rows}, {30, 0}, {34, 0}, {38, 3760}, {42, 3760},
                    {46, 256}, {50, 256}};
    for (const auto& f : fields32) EXPECT_EQ(le32(b, f.offset), f.value) << "offset " << f.offset;
    EXPECT_EQ(le16(b, 26), 1);
    EXPECT_EQ(le16(b, 28), 8);
    // The palette maps each index to the same grey, with the fourth byte zero, so pixel bytes can
    // be stored without translation.
    for (int i = 0; i < 256; ++i) {
      const size_t e = 54 + 4 * i;
      ASSERT_TRUE(b[e] == i && b[e + 1] == i && b[e + 2] == i && b[e + 3] == 0) << "entry " << i;
    }
    // Row 0 of the input follows the palette directly. As the height field is positive, BMP
    // viewers treat that first stored line as the bottom one.
    for (uint32_t r = 0; r < c.rows; ++r) {
      const uint8_t* line = b.data() + 1078 + r * c.paddedRow;
      EXPECT_EQ(std::vector<uint8_t>(line, line + c.cols),
                std::vector<uint8_t>(pixels.begin() + r * c.cols, pixels.begin() + (r + 1) * c.cols))
          << "row " << r;
      for (size_t pad = c.cols; pad < c.paddedRow; ++pad) EXPECT_EQ(line[pad], 0) << "row " << r;
    }
  }
}

TEST(BmpBuilder, SizesThatDoNotFitTheFormatAreRefused) {
  // A file length is at most 2^32 - 1 and sides at most 2^31 - 1. 65536 x 65536 is the case
  // whose 32-bit product wraps to 0 and would have given a 1078-byte buffer for 4 GiB of rows.
  const uint32_t widest = 0xFFFFFFFFu - 1078u - 3u;  // padded row still fits
  // The side limit and the length limit are tested apart. widest & ~3u is 4294966212, whose file
  // would still fit 32 bits but whose side is too long. With one column a line takes 4 bytes, so
  // 0x3FFFFEF2 rows give a length of 4294967294, and one more row passes the limit.
  const struct {
    uint32_t rows, cols;
    bool fits;
  } cases[] = {{65536, 65536, false}, {0x80000000u, 1, false}, {1, 0x80000000u, false},
               {0xFFFFFFFFu, 0xFFFFFFFFu, false}, {1, widest & ~3u, false},
               {2, 0x7FFFFFFCu, false}, {1, 0x7FFFFFFFu, true}, {0x3FFFFEF2u, 1, true},
               {0x3FFFFEF3u, 1, false}, {0, 0, true}, {0, 0x7FFFFFFFu, true}};
  for (const auto& c : cases) {
    const size_t length = bmpFileLength(c.rows, c.cols);
    // A length of 0 means refusal. It cannot be confused with an empty picture, which still has
    // its 1078 bytes of headers and palette.
    EXPECT_EQ(length != 0, c.fits) << c.rows << " x " << c.cols;
    if (length != 0) {
      EXPECT_LE(length, 0xFFFFFFFFull);
    }
  }
  std::vector<uint8_t> b{1, 2, 3};
  // The pixels are null, so the size must be refused before they are touched. The old contents of
  // the output must be gone as well.
  EXPECT_FALSE(buildBmpFromBytes(nullptr, 65536, 65536, &b));
  EXPECT_TRUE(b.empty());
}

TEST(BmpImages, FloatChannelIsScaledByItsOwnRange) {
  VArray a;
  a.SetSize(2, 3);
  // The range is 20, from -10 to 10. A value v becomes 255 * (10 - v) / 20, so 0 gives 127.5, cut
  // to 127, and 5 gives 63.75, cut to 63.
  const float v[2][3] = {{-10, 0, 10}, {5, 10, -10}};
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t c = 0; c < 3; ++c) a.Set(r, c, v[r][c]);
  std::vector<uint8_t> b;
  ASSERT_TRUE(BuildBmpFromArray(a, &b));
  ASSERT_EQ(b.size(), 1078u + 2 * 4);
  // Largest black, smallest white, linear in between (truncated); padding stays zero.
  const std::vector<uint8_t> expected = {255, 127, 0, 0, 63, 0, 255, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1078, b.end()), expected);
  // The builder must give back whatever lock it took on the array, or the count would stay above
  // zero.
  EXPECT_EQ(a.LockCount(), 0);

  // Smallest and largest are equal here, so there is no range to divide by; the pixels must all
  // come out white. Columns 5 to 7 are padding and stay 0.
  VArray flat;
  flat.SetSize(3, 5);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 5; ++c) flat.Set(r, c, 42.0f);
  ASSERT_TRUE(BuildBmpFromArray(flat, &b));
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(b[1078 + r * 8 + c], c < 5 ? 255 : 0);

  // An array without a size still makes a valid file, consisting of headers and palette only.
  VArray empty;
  ASSERT_TRUE(BuildBmpFromArray(empty, &b));
  EXPECT_EQ(b.size(), 1078u);
}

TEST(BmpImages, GrayImageBytesAreCopiedUnchanged) {
  const std::vector<uint8_t> pixels = pattern(3, 250);
  const GrayScaleImage image(pixels.data(), 3, 250, false, false, 0);
  std::vector<uint8_t> b;
  ASSERT_TRUE(BuildBmpFromGray(image, &b));
  ASSERT_EQ(b.size(), 1078u + 756u);
  // The two strides differ, 252 bytes per line in the file and 250 in the source; using one for
  // both would shift every row after the first.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 250; ++c) ASSERT_EQ(b[1078 + r * 252 + c], pixels[r * 250 + c]);
}

TEST(BmpFile, WrittenFileReadsBackAndBadPathFails) {
  VArray a;
  a.SetSize(7, 13);
  // Values rise from 0 to 90, so the first element is the smallest and the last the largest, which
  // fixes both ends of the read-back picture.
  for (uint32_t r = 0; r < 7; ++r)
    for (uint32_t c = 0; c < 13; ++c) a.Set(r, c, static_cast<float>(r * 13 + c));
  const std::string path = test::scratchDir() + "/channel.bmp";
  ASSERT_TRUE(WriteBmpFile(a, path));
  BmpPicture p;
  std::string error;
  ASSERT_TRUE(readBmpFile(path, &p, &error)) << error;
  EXPECT_EQ(p.width, 13);
  EXPECT_EQ(p.height, 7);
  // 13 columns are padded to 16 in the file, but the reader drops the padding, hence 7 * 13 = 91
  // pixels.
  EXPECT_EQ(p.fileSize, 1078u + 16 * 7);
  ASSERT_EQ(p.pixels.size(), 91u);
  EXPECT_EQ(p.pixels.front(), 255);  // smallest element
  EXPECT_EQ(p.pixels.back(), 0);     // largest element

  // A missing parent folder must make the write fail; it is not created on the way.
  EXPECT_FALSE(WriteBmpFile(a, test::scratchDir() + "/no/such/folder/x.bmp"));
}

TEST(BmpReader, MalformedFilesAreRefused) {
  std::vector<uint8_t> good;
  const std::vector<uint8_t> pixels = pattern(3, 5);
  ASSERT_TRUE(buildBmpFromBytes(pixels.data(), 3, 5, &good));
  // Returns a copy of the good file with one little-endian field overwritten, so good itself stays
  // intact for the last check. with(28, 24, 2), for instance, stores the bytes 24 and 0.
  auto with = [&](size_t at, uint32_t value, int bytes) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  // Each entry damages one thing. The offset 0xFFFFFFF0 plus the 24 bytes of pixel lines would
  // wrap to 8 in 32 bits and seem to lie inside the file. The truncated pixels lose only the last
  // padding byte, and that is refused too.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"magic", with(0, 'X', 1)},
      {"24 bits", with(28, 24, 2)},
      {"compressed", with(30, 1, 4)},
      {"2 planes", with(26, 2, 2)},
      {"huge width", with(18, 0x7FFFFFFF, 4)},
      {"huge height", with(22, 0x7FFFFFFF, 4)},
      {"negative width", with(18, 0xFFFFFFFF, 4)},
      {"most negative height", with(22, 0x80000000, 4)},
      {"pixel offset past end", with(10, 0xFFFFFFF0u, 4)},
      {"pixel offset inside palette", with(10, 100, 4)},
      {"info header past end", with(14, 0xFFFFFF00u, 4)},
      {"300 colours", with(46, 300, 4)},
      {"truncated pixels", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
  };
  for (const auto& c : cases) {
    BmpPicture p;
    std::string error;
    EXPECT_FALSE(parseBmp(c.bytes.data(), c.bytes.size(), &p, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  BmpPicture p;
  std::string error;
  // The undamaged file must still parse, which shows that the refusals above come from the changed
  // bytes and not from the base file.
  ASSERT_TRUE(parseBmp(good.data(), good.size(), &p, &error)) << error;
  EXPECT_EQ(p.pixels, pixels);
}

// Runs a system tool and returns its standard output; false when it cannot run or fails.
bool runTool(const std::vector<std::string>& args, std::string* out) {
  // args[0] names the program, so the list must not be empty; the rest is passed on as its
  // arguments.
  const test::ProgramRun run =
      test::runProgram(args[0], {args.begin() + 1, args.end()}, {}, 30000, test::Output::captureStdout);
  *out = run.output;
  // The output has been stored by now even if the tool failed, so a caller can print it in its
  // failure message.
  return run.exitCode == 0;
}

TEST(BmpFile, IndependentReaderSeesSizeAndPixels) {
  std::string out;
  if (!test::programsOnPath({"identify", "convert"}) || !runTool({"identify", "-version"}, &out) ||
      out.find("ImageMagick") == std::string::npos)
    GTEST_SKIP() << "ImageMagick's identify is not installed (scripts/install-deps.sh installs it)";
  // Odd widths exercise the row padding; the reader must not see the pad bytes.
  const struct {
    uint32_t rows, cols;
  } sizes[] = {{3, 250}, {17, 5}, {9, 12}, {1, 1}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols));
    const std::vector<uint8_t> pixels = pattern(s.rows, s.cols);
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(buildBmpFromBytes(pixels.data(), s.rows, s.cols, &bmp));
    // Only the column count goes into the name; the four widths differ, so no size overwrites
    // another's file.
    const std::string path = test::scratchDir() + "/independent_" + std::to_string(s.cols) + ".bmp";
    ASSERT_TRUE(writeBytesFile(path, bmp));

    ASSERT_TRUE(runTool({"identify", "-format", "%w %h %m %z", path}, &out)) << out;
    EXPECT_EQ(out, std::to_string(s.cols) + " " + std::to_string(s.rows) + " BMP3 8");  // 40-byte header, 8 bits

    // Raw grey bytes, top line of the picture first: that is the last image row.
    ASSERT_TRUE(runTool({"convert", path, "-depth", "8", "gray:-"}, &out));
    // Equal sizes show that padding was left out and that there is one byte per pixel. It also has
    // to hold before out is indexed below.
    ASSERT_EQ(out.size(), pixels.size());
    for (uint32_t y = 0; y < s.rows; ++y)
      for (uint32_t x = 0; x < s.cols; ++x)
        ASSERT_EQ(static_cast<uint8_t>(out[y * s.cols + x]), pixels[(s.rows - 1 - y) * s.cols + x])
            << "x " << x << " y " << y;
  }
}

}  // namespace
}  // namespace zel
