// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the raw line parser tests: the parser's view of a simulated sensor, a
// parse of a byte stream, and a capture comparison that says where two captures part.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "sensor/raw_line_parser.h"
#include "simulator/sensor_geometry.h"

namespace zel::test {

inline RawLineSensor parserSensor(const sim::SensorGeometry& g) {
  RawLineSensor s;
  s.parameters = g.parameters;
  s.imageMirrored = g.at(param::kImageMirrored) != 0;
  s.polarityReversed = g.at(param::kPolarityReversed) != 0;
  s.dataEncryption = g.at(param::kDataEncryption) != 0;
  s.scramblingWord = g.at(param::kEncryptionValue);
  s.name = g.name;
  s.flexTapeID = g.flexTapeID;
  return s;
}

struct Parsed {
  int32_t status = 0;
  PrintData data;
  SensorData sd;
  std::string log;
};

// Parses a copy of the stream (in a buffer of exactly its length, so ASan sees any read past
// it) and keeps the buffer as the parse left it.
inline void parseStream(const RawLineSensor& sensor, std::vector<uint8_t>& bytes, uint32_t maxScanLines,
                        Parsed* out) {
  out->data.buffer = bytes.data();
  out->data.bufferLength = static_cast<uint32_t>(bytes.size());
  out->data.length = static_cast<uint32_t>(bytes.size());
  out->data.maxScanLines = maxScanLines;
  out->status = processPrintData(sensor, out->data, &out->sd, &out->log);
}

inline ::testing::AssertionResult sameArray(const char* name, const VArray& a, const VArray& b) {
  if (a.Rows() != b.Rows() || a.Cols() != b.Cols())
    return ::testing::AssertionFailure() << name << ": " << a.Rows() << " x " << a.Cols() << " against " << b.Rows()
                                         << " x " << b.Cols();
  for (uint32_t r = 0; r < a.Rows(); ++r)
    for (uint32_t c = 0; c < a.Cols(); ++c)
      if (a.Get(r, c) != b.Get(r, c))
        return ::testing::AssertionFailure() << name << " (" << r << ", " << c << "): " << a.Get(r, c) << " against "
                                             << b.Get(r, c);
  return ::testing::AssertionSuccess();
}

// Every channel a parse fills, and the identity it copies.
inline ::testing::AssertionResult sameCapture(const SensorData& a, const SensorData& b) {
  struct Channel {
    const char* name;
    const VArray& x;
    const VArray& y;
  };
  const Channel channels[] = {
      {"imageData", a.ImageData(), b.ImageData()},
      {"rateData", a.RateDataChannel(), b.RateDataChannel()},
      {"s0s1Data", a.S0S1Data(), b.S0S1Data()},
      {"imageGainData", a.ImageGainData(), b.ImageGainData()},
      {"rateGainData", a.RateGainData(), b.RateGainData()},
      {"adcOffsetData", a.AdcOffsetData(), b.AdcOffsetData()},
      {"timeStampData", a.TimeStampData(), b.TimeStampData()},
      {"antiSpoofData", a.AntiSpoofData(), b.AntiSpoofData()},
      {"antiSpoofAltData", a.AntiSpoofAltData(), b.AntiSpoofAltData()},
  };
  for (const Channel& c : channels) {
    ::testing::AssertionResult same = sameArray(c.name, c.x, c.y);
    if (!same) return same;
  }
  if (a.ImageData().reversed() != b.ImageData().reversed()) return ::testing::AssertionFailure() << "reversed";
  if (a.SensorName() != b.SensorName())
    return ::testing::AssertionFailure() << "SensorName " << a.SensorName() << " against " << b.SensorName();
  if (a.GetFlexTapeID() != b.GetFlexTapeID()) return ::testing::AssertionFailure() << "FlexTapeID";
  if (a.GetFlexVersion() != b.GetFlexVersion()) return ::testing::AssertionFailure() << "flexVersion";
  if (a.Parameters() != b.Parameters()) return ::testing::AssertionFailure() << "parameters";
  return ::testing::AssertionSuccess();
}

}  // namespace zel::test
