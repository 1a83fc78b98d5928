// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/raw_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/sensor_data.h"

namespace zel {
namespace {

// Checks the raw result bytes in both directions: a capture filled with known whole numbers is
// written, read back and compared as text, and altered copies of a good result must be refused
// with the target's image left in place. The numbers are whole because the text form drops
// fractions and would hide a difference there.
void fill(VArray& array, uint32_t rows, uint32_t columns, float first) {
  array.SetSize(rows, columns);
  VArrayBufferLock lock(array);
  for (uint32_t i = 0; i < rows * columns; ++i) lock.data()[i] = first + static_cast<float>(i % 200);
}

std::string channels(SensorData& capture) {
  std::string text;
  // The text of a channel starts with its rows and columns, so comparing texts compares shapes as
  // well as values.
  for (VArray* channel : {static_cast<VArray*>(&capture.AdcOffsetData()), static_cast<VArray*>(&capture.ImageData()),
                          static_cast<VArray*>(&capture.ImageGainData()),
                          static_cast<VArray*>(&capture.RateDataChannel()),
                          static_cast<VArray*>(&capture.RateGainData()), static_cast<VArray*>(&capture.S0S1Data()),
                          static_cast<VArray*>(&capture.TimeStampData())})
    channel->AppendText(text);
  return text;
}

TEST(RawResult, ReadsBackWhatWasWritten) {
  SensorData capture;
  fill(capture.AdcOffsetData(), 3, 1, -10);
  fill(capture.ImageData(), 3, 4, -127);
  fill(capture.ImageGainData(), 3, 1, 20);
  fill(capture.RateDataChannel(), 3, 2, -50);
  fill(capture.S0S1Data(), 3, 2, 0);
  fill(capture.TimeStampData(), 3, 1, 100000);  // four bytes each: beyond the byte range
  // The writer is given no length, so the buffer has to be sized from the same capture first.
  std::vector<uint8_t> bytes(rawResultSize(capture));
  writeRawResult(capture, bytes.data());

  SensorData back;
  ASSERT_TRUE(readRawResult(bytes.data(), bytes.size(), 3, &back));
  EXPECT_EQ(channels(back), channels(capture));
  EXPECT_TRUE(back.RateGainData().IsEmpty());
}

TEST(RawResult, RefusesCountsThatDoNotFit) {
  SensorData capture;
  fill(capture.ImageData(), 2, 3, 0);
  fill(capture.TimeStampData(), 2, 1, 7);
  std::vector<uint8_t> good(rawResultSize(capture));
  writeRawResult(capture, good.data());
  // Overwrites one four-byte count in a copy of the good bytes. Block 1 is the image (6 bytes
  // here) and block 6 the time stamps (8 bytes); the total length stays the same.
  auto withCount = [&](uint32_t block, uint32_t count) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + block * sizeof(uint32_t), &count, sizeof count);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t rows;
  } cases[] = {
      {"shorter than the head", std::vector<uint8_t>(good.begin(), good.begin() + 20), 2},
      {"counts past the end", withCount(1, 600), 2},
      {"image not whole rows", withCount(1, 5), 2},
      {"time stamps not whole four-byte rows", withCount(6, 6), 2},
      {"bytes without rows", good, 0},
  };
  for (const Case& c : cases) {
    SensorData target;
    // One row differs from the two rows of the input and from an emptied channel, so either change
    // would show.
    fill(target.ImageData(), 1, 1, 9);
    EXPECT_FALSE(readRawResult(c.bytes.data(), c.bytes.size(), c.rows, &target)) << c.what;
    EXPECT_EQ(target.ImageData().Rows(), 1u) << c.what << ": the channels changed";
  }
}

}  // namespace
}  // namespace zel
