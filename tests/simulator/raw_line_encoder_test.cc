// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw line encoder on its own: where each reading lands in a line, where special lines
// go, what it refuses and how lines pack. The round trip through the host's parser is in
// tests/sensor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/processing/ir_rate_image_processor.h"
#include "image/processing/ir_rate_steps.h"
#include "image/sensor_data.h"
#include "simulator/idle_line_source.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/sensor_geometry.h"

namespace zel {
namespace {

constexpr uint32_t L = kRawLineBytes;

void setColumn(VArray& a, uint32_t rows, float base, float step) {
  a.SetSize(rows, 1);
  for (uint32_t r = 0; r < rows; ++r) a.Set(r, 0, base + step * static_cast<float>(r));
}

// A small capture with a different value in every cell, in range for every channel.
SensorData smallCapture(uint32_t rows) {
  SensorData sd;
  sd.ImageData().SetSize(rows, 240);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < 240; ++c) sd.ImageData().Set(r, c, static_cast<float>((static_cast<int>(c * 7 + r * 13) % 256) - 128));
  sd.RateDataChannel().SetSize(rows, 26);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < 26; ++c) sd.RateDataChannel().Set(r, c, static_cast<float>(static_cast<int>(c * 8 + r) - 100));
  sd.S0S1Data().SetSize(rows, 2);
  for (uint32_t r = 0; r < rows; ++r) {
    sd.S0S1Data().Set(r, 0, -96.0f + static_cast<float>(r));
    sd.S0S1Data().Set(r, 1, 88.0f - static_cast<float>(r));
  }
  sd.TimeStampData().SetSize(rows, 1);  // the 16-bit counter wraps after the first row
  for (uint32_t r = 0; r < rows; ++r) sd.TimeStampData().Set(r, 0, static_cast<float>(16 * ((0xFFF0 + 31 * r) & 0xFFFF)));
  setColumn(sd.ImageGainData(), rows, 56, 1);
  setColumn(sd.RateGainData(), rows, 32, 1);
  setColumn(sd.AdcOffsetData(), rows, 3, 5);
  sd.AntiSpoofData().SetSize(rows, 5);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < 5; ++c) sd.AntiSpoofData().Set(r, c, static_cast<float>(-108 + static_cast<int>(c + r)));
  return sd;
}

uint32_t u16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// The geometry puts every reading at the byte the rate processor's rebuilt line has it, so
// the parsed capture rebuilds into the line the sensor sent (image complemented, gains and
// ADC offset in the rebuild's own form).
TEST(RawLineEncoder, LinesShareTheRebuiltLineOffsets) {
  const SensorData sd = smallCapture(6);
  std::vector<uint8_t> raw;
  sim::RawEncodeReport report;
  std::string why;
  ASSERT_TRUE(sim::encodeCapture(sd, sim::kx7Geometry(4), {}, &raw, &report, &why)) << why;
  EXPECT_EQ(report.alteredValues, 0u) << report.firstAlteration;
  ASSERT_EQ(raw.size(), 6 * L);
  std::vector<uint8_t> rebuilt;
  ASSERT_TRUE(IR_Rate_ImageProcessor::RebuildLines(sd, 100, &rebuilt));
  ASSERT_EQ(rebuilt.size(), raw.size());
  for (uint32_t r = 0; r < 6; ++r) {
    const uint8_t* a = &raw[r * L];
    const uint8_t* b = &rebuilt[r * L];
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(a[1], 0xFE);
    EXPECT_EQ((u16(a + 2) * 16) & 0xFFFF, u16(b + 2));  // raw counter; the rebuild keeps 16 bits of 16x it
    for (int i = 4; i < 6; ++i) EXPECT_EQ(a[i], b[i]) << i;              // S0, S1
    for (int i = 6; i < 246; ++i) EXPECT_EQ(a[i], 255 - b[i]) << i;      // image
    for (int i = 246; i < 272; ++i) EXPECT_EQ(a[i], b[i]) << i;          // rate
    EXPECT_EQ(a[272] + 128, b[272]);                                     // rate gain
    EXPECT_EQ(a[273] + 128, b[273]);                                     // image gain
    EXPECT_EQ(u16(a + 274) - 128, u16(b + 274));  // ADC offset
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[284 + i], sd.AntiSpoofData().Get(r, i) + 128) << i;
  }
}

TEST(RawLineEncoder, SpecialLinesFollowTheLineWhoseStampTheyCarry) {
  SensorData sd = smallCapture(4);  // raw stamps 0xFFF0, 0x000F, 0x002E, 0x004D
  struct Case {
    const char* name;
    std::vector<uint32_t> carried;  // bytes 2 and 3 of each special row
    std::string order;              // O ordinary, A special
    uint32_t altered;
  };
  const Case cases[] = {
      {"after the second and the last line", {0x000F + 32, 0x004D + 32}, "OOAOOA", 0},
      {"before every line", {32}, "AOOOO", 0},
      {"after the wrapped first stamp", {(0xFFF0 + 32) & 0xFFFF}, "OAOOO", 0},
      {"two after one line keep their order", {0x002E + 32, 0x002E + 32}, "OOOAAO", 0},
      {"a stamp no line explains stays in place", {0x1234}, "AOOOO", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sd.AntiSpoofAltData().Clear(true);
    sd.AntiSpoofAltData().SetSize(static_cast<uint32_t>(c.carried.size()), L);
    for (uint32_t k = 0; k < c.carried.size(); ++k) {
      for (uint32_t i = 0; i < L; ++i) sd.AntiSpoofAltData().Set(k, i, static_cast<float>((i + k) % 200));
      sd.AntiSpoofAltData().Set(k, 0, 1);
      sd.AntiSpoofAltData().Set(k, 1, 1);
      sd.AntiSpoofAltData().Set(k, 2, static_cast<float>(c.carried[k] & 0xFF));
      sd.AntiSpoofAltData().Set(k, 3, static_cast<float>(c.carried[k] >> 8));
    }
    std::vector<uint8_t> raw;
    sim::RawEncodeReport report;
    ASSERT_TRUE(sim::encodeCapture(sd, sim::kx7Geometry(4), {}, &raw, &report));
    EXPECT_EQ(report.alteredValues, c.altered) << report.firstAlteration;
    std::string order;
    uint32_t k = 0;
    for (size_t at = 0; at + L <= raw.size(); at += L) {
      const bool special = raw[at] == 1 && raw[at + 1] == 1 && raw[at + 2] == kLineAntiSpoofAlt;
      order += special ? 'A' : 'O';
      if (special) {
        EXPECT_EQ(raw[at + 100], (100 + k++) % 200);  // the row's own bytes
      }
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(RawLineEncoder, RefusesCapturesAndGeometriesItCannotWrite) {
  struct Case {
    const char* name;
    void (*change)(SensorData&, sim::SensorGeometry&);
  };
  const Case cases[] = {
      {"image narrower than the sensor", [](SensorData& sd, sim::SensorGeometry&) { sd.ImageData().SetSize(4, 239); }},
      {"rate rows short", [](SensorData& sd, sim::SensorGeometry&) { sd.RateDataChannel().SetSize(3, 26); }},
      {"special lines not a line wide", [](SensorData& sd, sim::SensorGeometry&) { sd.AntiSpoofAltData().SetSize(1, 291); }},
      {"rate over the image", [](SensorData&, sim::SensorGeometry& g) { g.set(param::kRateFirst, 241); g.set(param::kRateLast, 266); }},
      {"gain on the ADC offset", [](SensorData&, sim::SensorGeometry& g) { g.set(param::kImageGainChannel, 270); }},
      {"image past the line", [](SensorData&, sim::SensorGeometry& g) { g.set(param::kImageLast, 288); }},
      {"bits per sample 3", [](SensorData&, sim::SensorGeometry& g) { g.set(param::kBitsPerImageSample, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorData sd = smallCapture(4);
    sim::SensorGeometry g = sim::kx7Geometry(4);
    c.change(sd, g);
    std::vector<uint8_t> raw;
    std::string why;
    EXPECT_FALSE(sim::encodeCapture(sd, g, {}, &raw, nullptr, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(raw.empty());
  }
  SensorData sd = smallCapture(4);
  std::vector<uint8_t> raw;
  sim::SensorGeometry g = sim::kx7Geometry(4);
  g.set(param::kBitsPerImageSample, 4);
  EXPECT_FALSE(sim::encodeCapture(sd, g, {true, 7}, &raw)) << "packed and scrambled";
}

TEST(RawLineEncoder, PackedLinesKeepTheTopBitsLowFirstAndTheTailAtTheEnd) {
  uint8_t line[L];
  for (uint32_t i = 0; i < L; ++i) line[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> packed;
  sim::packLines(line, L, 191, 4, &packed);
  ASSERT_EQ(packed.size(), 196u);  // (96 + 96 + 7) rounded down to a multiple of 4
  EXPECT_EQ(0, std::memcmp(packed.data(), line, 4));
  for (uint32_t c = 0; c <= 191; ++c) {
    const uint32_t sample = (packed[4 + c / 2] >> ((c % 2) * 4)) & 0xF;
    EXPECT_EQ(sample, static_cast<uint32_t>(line[4 + c] >> 4)) << c;
  }
  EXPECT_EQ(0, std::memcmp(packed.data() + 196 - 96, line + 4 + 192, 96));

  sim::packLines(line, L, 241, 1, &packed);
  ASSERT_EQ(packed.size(), 84u);  // 46 + 31 + 7 rounded down; 81 bytes used
  for (uint32_t c = 0; c <= 241; ++c)
    EXPECT_EQ((packed[4 + c / 8] >> (c % 8)) & 1u, static_cast<uint32_t>(line[4 + c] >> 7)) << c;
  EXPECT_EQ(0, std::memcmp(packed.data() + 84 - 46, line + 4 + 242, 46));
}

// An empty sensor must read edge 1 on every line (channel 1 raised), and the stamps run on
// from one call to the next in steps of 31 and 32.
TEST(IdleLineSource, EmptySensorLinesReadEdgeOneAndContinue) {
  sim::IdleLineSource idle(sim::kx7Geometry(4), 5);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(idle.append(30, &raw));
  ASSERT_TRUE(idle.append(30, &raw));
  ASSERT_EQ(raw.size(), 60 * L);
  // Noise lifts channel 2 over the edge threshold on a few lines; the median filter of the
  // reconstruction takes those out. A flat no-skin profile would read 26 on most lines.
  int ones = 0;
  for (uint32_t t = 0; t < 60; ++t) {
    const uint8_t* line = &raw[t * L];
    const uint8_t edge = ir_rate::edgeOfLine(line + 246);
    EXPECT_LE(edge, 2) << t;
    ones += edge == 1;
    if (t > 0) {
      const uint32_t step = (u16(line + 2) - u16(line + 2 - L)) & 0xFFFF;
      EXPECT_TRUE(step == 31 || step == 32) << t << ": " << step;
    }
  }
  EXPECT_GE(ones, 54);
}

}  // namespace
}  // namespace zel
