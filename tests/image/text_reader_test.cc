// SPDX-License-Identifier: LGPL-2.1-or-later
// Row lines and numbers of the text form: the block-wise reading of usual rows must give what
// the value-by-value reading gives for any line, and the block reader must find lines, cut them
// and return to positions as a plain stream would.
#include "image/text_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zel {
namespace {

// The reading as the file format defines it, one value at a time.
bool referenceValues(std::string_view line, uint32_t count, std::vector<int32_t>* out) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  const char* p = line.data();
  const char* const end = p + line.size();
  out->assign(count, 0);
  for (uint32_t col = 0; col < count; ++col) {
    if (p == end || *p == '\n') return false;
    while (p != end && blank(*p)) ++p;
    if (p != end && *p == '+') ++p;
    int64_t value = 0;
    const auto result = std::from_chars(p, end, value);
    if (result.ec != std::errc() || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
      return false;
    p = result.ptr;
    while (p != end && (digit(*p) || *p == '.' || *p == '-')) ++p;
    if (p != end && *p == ',') ++p;
    (*out)[col] = static_cast<int32_t>(value);
  }
  return true;
}

// Every reading (those of 512- and 256-bit vectors where the processor has them, and the
// narrow one), as values and as the masked floats arrays store; nothing is written past count.
void expectSameAsReference(const std::string& line, uint32_t count) {
  std::vector<int32_t> expected;
  const bool ok = referenceValues(line, count, &expected);
  for (const int bits : {512, 256, 0}) {
    SCOPED_TRACE(bits);
    const int was = TextReader::limitRowVectors(bits);
    std::vector<int32_t> got(count + 1, 12345);
    const bool parsed = TextReader::parseValues(line, count, got.data());
    std::vector<float> floats(count + 1, 0.5f);
    const uint32_t mask = 0xFFFFFF0Fu;
    const bool rowParsed = TextReader::parseRow(line, count, mask, floats.data());
    TextReader::limitRowVectors(was);
    ASSERT_EQ(parsed, ok) << line;
    ASSERT_EQ(rowParsed, ok) << line;
    if (!ok) continue;
    EXPECT_EQ(got[count], 12345);
    EXPECT_EQ(floats[count], 0.5f);
    got.resize(count);
    EXPECT_EQ(got, expected) << line;
    for (uint32_t c = 0; c < count; ++c)
      ASSERT_EQ(floats[c], static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(expected[c]) & mask)))
          << line << " at " << c;
  }
}

TEST(TextReader, RowValuesMatchTheValueByValueReading) {
  // Odd values at every place of a long row: the block-wise reading must hand each of them to
  // the general one, wherever it falls against the 64-byte blocks and the tail.
  const char* odd[] = {" 5", "+7", "3.25", "-4.5", "--3", "-", "", "12345678", "1234567", "-1234567",
                       "2147483647", "-2147483648", "2147483648", "0x10", "7 ", "a", "\x80", "007", "-0",
                       "9999", "-999", "-1000", "10000", "5-", "1-2", "-,", ",", "/", ":"};
  for (const char* v : odd)
    for (int at : {0, 1, 13, 15, 16, 17, 30, 31, 60, 91}) {
      std::string line;
      for (int i = 0; i < 92; ++i) {
        if (i) line += ',';
        line += i == at ? std::string(v) : std::to_string(i * 37 % 300 - 128);
      }
      for (uint32_t count : {92u, 91u, 93u, 1u}) expectSameAsReference(line, count);
    }
  // Random usual rows of every width up to a full line, with and without a trailing comma.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    const int n = 1 + static_cast<int>(random() % 292);
    std::string line;
    for (int i = 0; i < n; ++i) {
      if (i) line += ',';
      // Short values mostly, every length up to the widest a vector lane takes, and a few longer.
      const int magnitude = static_cast<int>(random() % 4 == 0 ? random() % 10000000
                                             : round % 2 == 0  ? random() % 300
                                                               : random() % 10000);
      line += std::to_string(random() % 2 ? -magnitude : magnitude);
    }
    if (round % 3 == 0) line += ',';
    expectSameAsReference(line, static_cast<uint32_t>(n));
    expectSameAsReference(line, static_cast<uint32_t>(n) / 2 + 1);
  }
}

TEST(TextReader, LinesPositionsAndPutBack) {
  const std::string path = test::scratchDir() + "/lines.txt";
  std::string longLine(3 << 20, 'x');  // longer than the block read ahead
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("first\r\nsecond\n", f);
    std::fputs(longLine.c_str(), f);
    std::fputs("\nlast", f);
    std::fclose(f);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    TextReader in(f);
    std::string line;
    bool cut = true;
    ASSERT_TRUE(in.readLine(line, 100, &cut));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(cut);
    const long second = in.tell();
    EXPECT_EQ(second, 7);
    ASSERT_TRUE(in.readLine(line, 3, &cut));
    EXPECT_EQ(line, "sec");
    EXPECT_TRUE(cut);
    ASSERT_TRUE(in.readLine(line, std::string::npos, &cut));
    EXPECT_EQ(line.size(), longLine.size());
    EXPECT_FALSE(cut);
    ASSERT_TRUE(in.readLine(line, 100));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(in.readLine(line, 100));
    ASSERT_TRUE(in.seek(second));
    EXPECT_EQ(in.get(), 's');
    in.unget('s');
    EXPECT_EQ(in.get(), 's');
  }
  // The stream goes on where the reader stopped, not where its read-ahead did.
  EXPECT_EQ(std::fgetc(f), 'e');
  std::fclose(f);
}

}  // namespace
}  // namespace zel
