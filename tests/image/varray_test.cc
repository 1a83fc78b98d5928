// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/varray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "image/gray_scale_image.h"
#include "image/image.h"
#include "image/raw_buffer.h"
#include "image/text_reader.h"

namespace zel {
namespace {

// A read stream over a text, for the text-form tests.
struct MemoryFile {
  explicit MemoryFile(const std::string& text) : data(text) {
    file = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "r");
    if (file == nullptr) file = fmemopen(nullptr, 1, "w+");
  }
  ~MemoryFile() {
    if (file) std::fclose(file);
  }
  std::string data;
  std::FILE* file = nullptr;
};

std::string textOf(const VArray& a) {
  std::string out;
  a.AppendText(out);
  return out;
}

void fill(VArray& a, uint32_t rows, uint32_t cols) {
  a.SetSize(rows, cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) a.Set(r, c, static_cast<float>(r * 100 + c));
}

// Every value is written as "%d" of the value truncated toward zero (clamped to 32 bits, 0 for
// what is not finite), whichever way the writer puts the digits together.
TEST(VArray, TextValuesAreTheTruncatedIntegers) {
  const float values[] = {0.0f, -0.0f, 0.9f, -0.9f, 2.7f, -2.7f, -1024.0f, -1025.0f, -1023.5f, 4095.0f,
                          4095.9f, 4096.0f, -128.0f, 127.0f, 255.0f, 1048575.0f, -3.0e9f, 3.0e9f,
                          2147483520.0f, -2147483648.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  constexpr uint32_t n = sizeof values / sizeof values[0];
  VArray a;
  a.SetSize(2, n);
  std::string expected = "2, " + std::to_string(n) + "\n";
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < n; ++c) {
      const float v = values[(c + r) % n];
      a.Set(r, c, v);
      const long long i = std::isfinite(v) ? static_cast<long long>(std::clamp(v, -2147483648.0f, 2147483520.0f)) : 0;
      expected += (c ? "," : "") + std::to_string(i);
    }
    expected += "\n";
  }
  EXPECT_EQ(textOf(a), expected);
  // Written in pieces of rows, the text is the same.
  std::string pieces;
  a.AppendTextHead(pieces);
  a.AppendTextRows(pieces, 0, 1);
  a.AppendTextRows(pieces, 1, 5);
  a.AppendTextRows(pieces, 2, 1);
  EXPECT_EQ(pieces, expected);
}

TEST(VArray, OutsideReadsAreMinus128) {
  VArray empty;
  EXPECT_EQ(empty.Get(0, 0), -128.0f);
  EXPECT_EQ(empty.MinValue(), -128.0f);
  EXPECT_EQ(empty.MaxValue(), -128.0f);
  VArray a;
  fill(a, 2, 3);
  EXPECT_EQ(a.Get(1, 2), 102.0f);
  EXPECT_EQ(a.Get(2, 0), -128.0f);
  EXPECT_EQ(a.Get(0, 3), -128.0f);
  EXPECT_EQ(a.Get(UINT32_MAX, UINT32_MAX), -128.0f);
  EXPECT_EQ(a.MinValue(), 0.0f);
  EXPECT_EQ(a.MaxValue(), 102.0f);
}

TEST(VArray, GrowingKeepsEveryElementInPlace) {
  VArray a;
  fill(a, 2, 3);
  a.Set(5, 0, 7.0f);  // appends rows one call at a time
  ASSERT_EQ(a.Rows(), 6u);
  ASSERT_EQ(a.Cols(), 3u);
  EXPECT_EQ(a.Get(5, 0), 7.0f);
  EXPECT_EQ(a.Get(1, 2), 102.0f);
  EXPECT_EQ(a.Get(3, 1), 0.0f) << "new rows start at zero";

  // Widening is outside the contract; it must still not scramble the rows.
  VArray w;
  fill(w, 3, 2);
  w.Reserve(3, 4);
  ASSERT_EQ(w.Cols(), 4u);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ(w.Get(r, c), r * 100.0f + c);
}

TEST(VArray, ShrinkingKeepsTheBuffer) {
  VArray a;
  fill(a, 4, 3);
  const float* before = a.Data();
  a.SetSize(2, 3);
  EXPECT_EQ(a.Data(), before);
  EXPECT_EQ(a.Rows(), 2u);
  EXPECT_EQ(a.Get(3, 0), -128.0f);
  a.SetSize(4, 3);  // rows come back into view zeroed, not with stale values
  EXPECT_EQ(a.Get(3, 0), 0.0f);
  EXPECT_EQ(a.Get(1, 1), 101.0f);
}

TEST(VArray, PinnedBufferIsNeverMovedOrReleased) {
  VArray a;
  fill(a, 2, 3);
  uint32_t n = 0;
  float* p = a.LockBuffer(&n);
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(a.isBufferAvailable());
  a.SetSize(1000, 3);  // would reallocate: refused while pinned
  EXPECT_EQ(a.Data(), p);
  EXPECT_EQ(a.Rows(), 2u);
  a.Clear(true);  // shape goes, the memory stays
  EXPECT_EQ(a.Data(), p);
  p[5] = 1.0f;  // still writable: a processor's pointer never dangles
  a.UnlockBuffer(nullptr);  // foreign pointer: ignored
  EXPECT_EQ(a.LockCount(), 1);
  a.UnlockBuffer(p);
  EXPECT_TRUE(a.isBufferAvailable());
  a.UnlockBuffer(p);  // without a lock: ignored, never negative
  EXPECT_EQ(a.LockCount(), 0);
  a.SetSize(1000, 3);
  EXPECT_EQ(a.Rows(), 1000u);
}

TEST(VArray, CopyRegionCutsToTheSource) {
  VArray src;
  fill(src, 4, 5);
  src.SetMaxFingerRow(3);
  src.SetNumberRowsInImage(4);
  struct Case {
    uint32_t r0, r1, c0, c1;
    uint32_t rows, cols;
    bool params;
  };
  const Case cases[] = {
      {0, 3, 0, 4, 4, 5, true},        // whole source: a full copy, parameters too
      {0, 99, 0, 99, 4, 5, true},      // bounds past the source are cut to it
      {1, 99, 2, 3, 3, 2, false},      // window: no parameters
      {2, 2, 4, 4, 1, 1, false},
      {9, 12, 0, 4, 0, 5, false},      // starts past the source: empty, no wrap-around
      {3, 1, 0, 4, 0, 5, false},       // ends before it starts
  };
  for (const Case& c : cases) {
    VArray dst;
    fill(dst, 2, 7);  // a different width before the copy
    dst.SetMaxFingerRow(77);
    dst.CopyRegion(src, c.r0, c.r1, c.c0, c.c1);
    SCOPED_TRACE(testing::Message() << c.r0 << ".." << c.r1 << " x " << c.c0 << ".." << c.c1);
    EXPECT_EQ(dst.Rows(), c.rows);
    EXPECT_EQ(dst.Cols(), c.cols);
    EXPECT_EQ(dst.GetMaxFingerRow(), c.params ? 3u : 77u);
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint32_t k = 0; k < c.cols; ++k) EXPECT_EQ(dst.Get(r, k), src.Get(c.r0 + r, c.c0 + k));
  }
  // A window of itself.
  VArray self;
  fill(self, 4, 5);
  self.CopyRegion(self, 1, 2, 1, 2);
  EXPECT_EQ(textOf(self), "2, 2\n101,102\n201,202\n");
}

TEST(VArray, GreyMapping) {
  EXPECT_EQ(ToGray(128, -127, 128), 0);
  EXPECT_EQ(ToGray(-127, -127, 128), 255);
  EXPECT_EQ(ToGray(500, -127, 128), 0);
  EXPECT_EQ(ToGray(-500, -127, 128), 255);
  for (double v : {-1e9, 0.0, 3.0, 1e9}) EXPECT_EQ(ToGray(v, 5, 5), 255) << v;
  for (int v = -127; v <= 128; ++v) EXPECT_EQ(FromGray(ToGray(v, -127, 128), -127, 128), v);

  VArray constant;
  constant.SetSize(2, 2);
  GrayScaleImage white(constant, 0);
  ASSERT_EQ(white.GetSize(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(white.Data()[i], 255);

  VArray ramp;
  ramp.SetSize(1, 3);
  ramp.Set(0, 0, -10);
  ramp.Set(0, 1, 0);
  ramp.Set(0, 2, 10);
  GrayScaleImage g(ramp, 20);
  EXPECT_EQ(g.Data()[0], 235);  // smallest -> white, minus 20
  EXPECT_EQ(g.Data()[1], 107);
  EXPECT_EQ(g.Data()[2], 0);  // largest -> black; below 0 stays 0

  VArray back;
  GrayScaleImage bytes(reinterpret_cast<const uint8_t*>("\x00\x80\xff"), 1, 3, false, false, 0);
  back.FromGrayScaleImage(bytes);
  EXPECT_EQ(textOf(back), "1, 3\n128,0,-127\n");
}

TEST(GrayScaleImage, ByteTransforms) {
  const uint8_t src[] = {0, 10, 128, 200, 255};
  struct Case {
    bool invert, biased;
    int32_t subtract;
    uint8_t out[5];
  };
  const Case cases[] = {
      {false, false, 0, {0, 10, 128, 200, 255}},
      {true, false, 0, {255, 245, 127, 55, 0}},
      {false, true, 0, {127, 137, 255, 71, 126}},  // s + 127 kept in 8 bits
      {true, true, 0, {128, 118, 0, 184, 129}},
      {false, false, 20, {0, 0, 108, 180, 235}},
  };
  for (const Case& c : cases) {
    GrayScaleImage g(src, 1, 5, c.invert, c.biased, c.subtract);
    ASSERT_EQ(g.GetSize(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.Data()[i], c.out[i]) << i << " invert " << c.invert << " biased " << c.biased;
  }
  EXPECT_EQ(GrayScaleImage(src, 0, 5, false, false, 0).Data(), nullptr);
  EXPECT_EQ(GrayScaleImage(src, -1, -5, false, false, 0).GetSize(), 0);
}

TEST(VArrayText, RoundTripAndValueForms) {
  VArray a;
  a.SetSize(2, 3);
  a.Set(0, 0, -128);
  a.Set(0, 1, 127.9f);   // truncated toward zero
  a.Set(0, 2, -3.5f);
  a.Set(1, 0, 1e12f);    // beyond 32 bits: held at the end
  EXPECT_EQ(textOf(a), "2, 3\n-128,127,-3\n2147483520,0,0\n");

  MemoryFile f(textOf(a));
  VArray b;
  ASSERT_TRUE(b.ReadText(f.file, 0xFFFFFFFFu));
  EXPECT_EQ(textOf(b), textOf(a));
}

TEST(VArrayText, WidestRowsOfLargeValuesReadBack) {
  VArray a;
  a.SetSize(2, kVArrayMaxTextCols);
  for (uint32_t c = 0; c < kVArrayMaxTextCols; ++c) {
    a.Set(0, c, -2147483648.0f);
    a.Set(1, c, 1000000000.0f + static_cast<float>(c) * 128);
  }
  const std::string text = textOf(a);
  ASSERT_GT(text.find('\n', text.find('\n') + 1), 3000u) << "the first row line is that long";
  MemoryFile f(text);
  VArray b;
  ASSERT_TRUE(b.ReadText(f.file, 0xFFFFFFFFu));
  EXPECT_EQ(textOf(b), text);
}

TEST(VArrayText, ReadingRules) {
  struct Case {
    const char* text;
    uint32_t mask;
    bool ok;
    const char* expect;  // text form after reading, when ok
  };
  const std::string longLine = "1, 1\n5," + std::string(3600, ' ') + "\n";
  const Case cases[] = {
      {"2, 2\n1.9,-3.5\n4,5\n", 0xFFFFFFFF, true, "2, 2\n1,-3\n4,5\n"},   // fractions dropped
      {"1, 3\n1, 2 ,3\n", 0xFFFFFFFF, false, nullptr},                   // blank before a comma
      {"1, 3\n 1,\t2,3,99,100\n", 0xFFFFFFFF, true, "1, 3\n1,2,3\n"},    // extra values ignored
      {"1, 2\n-3,300\n", 0xFF, true, "1, 2\n253,44\n"},                   // mask on the 32-bit word
      {"1, 2\r\n7,8\r\n", 0xFFFFFFFF, true, "1, 2\n7,8\n"},               // CRLF line ends
      {"  \n 1,2\n\n\n5,6\n", 0xFFFFFFFF, true, "1, 2\n5,6\n"},           // blanks around the header
      {"0, 292\n", 0xFFFFFFFF, true, "0, 292\n"},
      {"2, 0\n\n\n[NEXT]\n", 0xFFFFFFFF, true, "2, 0\n\n\n"},             // rows without columns
      {"12000, 0\n", 0xFFFFFFFF, false, nullptr},                         // rows missing
      {"12001, 1\n", 0xFFFFFFFF, false, nullptr},                         // too many rows
      {"1, 293\n", 0xFFFFFFFF, false, nullptr},                           // too many columns
      {"2, 2\n1,2\n3\n", 0xFFFFFFFF, false, nullptr},                     // too few values
      {"2, 2\n1,2\n", 0xFFFFFFFF, false, nullptr},                        // too few rows
      {"1, 1\nx\n", 0xFFFFFFFF, false, nullptr},                          // not a number
      {"1, 1\n99999999999\n", 0xFFFFFFFF, false, nullptr},                // beyond 32 bits
      {"1 ,1\n5\n", 0xFFFFFFFF, false, nullptr},                          // header comma misplaced
      {"-1, 1\n5\n", 0xFFFFFFFF, false, nullptr},
      {"4294967296, 1\n", 0xFFFFFFFF, false, nullptr},
      {longLine.c_str(), 0xFFFFFFFF, false, nullptr},                     // line over 3503 characters
      {"", 0xFFFFFFFF, false, nullptr},
  };
  for (const Case& c : cases) {
    MemoryFile f(c.text);
    VArray a;
    const bool ok = a.ReadText(f.file, c.mask);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.expect) {
      EXPECT_EQ(textOf(a), c.expect) << c.text;
    }
  }
}

TEST(VArrayText, RowsWithoutColumnsAreEmptyLines) {
  // Written as empty lines, read back as such: the line after them is not taken as a row.
  VArray a;
  a.SetSize(2, 0);
  MemoryFile f(textOf(a) + "[NEXT]\n");
  VArray b;
  TextReader in(f.file);
  ASSERT_TRUE(b.ReadText(in, 0xFFFFFFFF));
  EXPECT_EQ(b.Rows(), 2u);
  std::string line;
  ASSERT_TRUE(in.readLine(line, 100));
  EXPECT_EQ(line, "[NEXT]");
}

TEST(VArrayText, RefusedHeaderLeavesTheArray) {
  VArray a;
  fill(a, 2, 2);
  MemoryFile f("12001, 2\n");
  EXPECT_FALSE(a.ReadText(f.file, 0xFFFFFFFF));
  EXPECT_EQ(a.Rows(), 2u);
  EXPECT_EQ(a.Get(1, 1), 101.0f);
}

TEST(ImageText, ReversedFlagLine) {
  Image img;
  img.SetSize(1, 2);
  img.setReversed(true);
  std::string text;
  img.AppendText(text);
  EXPECT_EQ(text, ":b\n1, 2\n0,0\n");
  struct Case {
    const char* text;
    bool before, after;
  };
  const Case cases[] = {
      {":b anything\n1, 1\n3\n", false, true},
      {":f\n1, 1\n3\n", true, false},
      {":x\n1, 1\n3\n", true, false},
      {"1, 1\n3\n", true, true},  // no flag line: left as it was
      {"1, 1\n3\n", false, false},
  };
  for (const Case& c : cases) {
    MemoryFile f(c.text);
    Image i;
    i.setReversed(c.before);
    ASSERT_TRUE(i.ReadText(f.file, 0xFFFFFFFF)) << c.text;
    EXPECT_EQ(i.reversed(), c.after) << c.text;
    EXPECT_EQ(i.Get(0, 0), 3.0f);
  }
}

TEST(VArrayBytes, DeliveredByteForms) {
  VArray a;
  a.SetSize(1, 4);
  a.Set(0, 0, 128);
  a.Set(0, 1, -127);
  a.Set(0, 2, 0);
  a.Set(0, 3, 200.7f);
  ASSERT_EQ(a.ByteSize(), 4u);
  uint8_t out[4];
  EXPECT_EQ(a.WriteBytes(out), out + 4);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[3], 0);
  a.WriteBiasedBytes(out);
  EXPECT_EQ(out[0], 255);  // 255
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 127);
  EXPECT_EQ(out[3], (200 + 127) & 0xFF);

  TimeStamps t;
  t.SetSize(2, 1);
  t.Set(0, 0, 1048575.0f);
  t.Set(1, 0, -2.9f);
  ASSERT_EQ(t.ByteSize(), 8u);
  int32_t words[2];
  EXPECT_EQ(t.WriteBytes(reinterpret_cast<uint8_t*>(words)), reinterpret_cast<uint8_t*>(words) + 8);
  EXPECT_EQ(words[0], 1048575);
  EXPECT_EQ(words[1], -2);
}

TEST(RawBuffer, Lifecycle) {
  rawBuffer b;
  EXPECT_TRUE(b.isNull());
  EXPECT_FALSE(b.isOK());
  b.set(16);
  ASSERT_TRUE(b.isOK());
  EXPECT_EQ(b.length(), 16u);
  uint8_t* p = b.get(true);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 16);
  b.clean();
  EXPECT_EQ(p[15], 0);
  b.set(8);  // the earlier block is released, not leaked (LeakSanitizer checks)
  EXPECT_EQ(b.length(), 8u);
  b.replace(4);
  EXPECT_TRUE(b.isOK());
  EXPECT_EQ(b.remove(), 0);
  EXPECT_FALSE(b.isOK());
  EXPECT_TRUE(b.isNull());
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.get(true), nullptr);
}

// A retired block is gone from the buffer as after remove(), and comes back zeroed only for a
// request of its own length; any other length gets a fresh block (the spare keeps its own).
TEST(RawBuffer, RetiredBlockIsReusedOnlyForItsLength) {
  struct Case {
    uint32_t next;
    bool reused;
  };
  const Case cases[] = {{64, true}, {32, false}, {128, false}};
  for (const Case& c : cases) {
    rawBuffer b, spare;
    b.set(64);
    uint8_t* first = b.get(true);
    std::memset(first, 0xCD, 64);
    b.retire(spare);
    EXPECT_TRUE(b.isNull());
    EXPECT_FALSE(b.isOK());
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(spare.length(), 64u);
    b.setFrom(spare, c.next);
    ASSERT_TRUE(b.isOK()) << c.next;
    EXPECT_EQ(b.length(), c.next);
    EXPECT_EQ(b.get(true) == first, c.reused) << c.next;
    EXPECT_TRUE(spare.isNull() == c.reused) << c.next;
    const uint8_t* bytes = b.get(true);
    for (uint32_t i = 0; i < c.next; ++i) ASSERT_EQ(bytes[i], 0) << c.next << " byte " << i;
  }
  // Retiring into a spare that holds a block releases that one (LeakSanitizer checks).
  rawBuffer b, spare;
  spare.set(8);
  b.set(16);
  b.retire(spare);
  EXPECT_EQ(spare.length(), 16u);
}

}  // namespace
}  // namespace zel
