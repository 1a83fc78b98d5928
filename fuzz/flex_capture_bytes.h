// SPDX-License-Identifier: LGPL-2.1-or-later
// The compact form of a flex capture that the flex processor's fuzz target reads and its corpus
// writer produces: an 8-byte head (direction, flexVersion, image columns low and high, number of
// alternative lines, flags: 1 baselines present), the six baselines (292 bytes each) when
// flagged, the alternative lines (292 bytes each), then lines of a 2-byte step of the sensor's
// time counter and one sensor byte per image column. A partial last line is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/sensor_data.h"
#include "image/varray.h"

namespace zel::fuzz {

constexpr size_t kHeadBytes = 8;
constexpr size_t kLineBytes = 292;

template <typename Channel>
void fillChannel(Channel& channel, uint32_t rows, uint32_t cols, const std::vector<float>& values) {
  channel.Clear(true);
  channel.SetSize(rows, cols);
  if (rows == 0 || cols == 0) return;
  VArrayBufferLock lock(channel);
  std::memcpy(lock.data(), values.data(), static_cast<size_t>(rows) * cols * sizeof(float));
}

// False when the bytes are too short for the head.
inline bool expandFlexCapture(const uint8_t* data, size_t size, SensorData* sd) {
  if (size < kHeadBytes) return false;
  const uint32_t columns = data[2] | (uint32_t{data[3]} << 8);
  const uint32_t altLines = data[4];
  const bool baselines = (data[5] & 1) != 0;
  size_t at = kHeadBytes;
  auto bytesRows = [&](uint32_t rows, std::vector<float>* values) {
    const size_t need = static_cast<size_t>(rows) * kLineBytes;
    if (size - at < need) rows = static_cast<uint32_t>((size - at) / kLineBytes);
    values->assign(static_cast<size_t>(rows) * kLineBytes, 0);
    for (size_t i = 0; i < values->size(); ++i) (*values)[i] = data[at + i];
    at += values->size();
    return rows;
  };
  std::vector<float> values;
  if (baselines)
    for (int b = 0; b < 6; ++b) {
      const uint32_t rows = bytesRows(1, &values);
      fillChannel(sd->BaselineData(static_cast<Baseline>(b)), rows, kLineBytes, values);
    }
  const uint32_t alt = bytesRows(altLines, &values);
  fillChannel(sd->AntiSpoofAltData(), alt, kLineBytes, values);

  const size_t lineSize = 2 + static_cast<size_t>(columns);
  const uint32_t lines = static_cast<uint32_t>((size - at) / lineSize);
  std::vector<float> image(static_cast<size_t>(lines) * columns), stamps(lines), flat(lines, 0.0f);
  uint32_t counter = 0;
  for (uint32_t r = 0; r < lines; ++r) {
    const uint8_t* line = data + at + static_cast<size_t>(r) * lineSize;
    counter = (counter + (line[0] | (uint32_t{line[1]} << 8))) & 0xFFFF;
    stamps[r] = static_cast<float>(counter * 16);
    for (uint32_t c = 0; c < columns; ++c) image[static_cast<size_t>(r) * columns + c] = static_cast<float>(line[2 + c]) - 128.0f;
  }
  sd->ImageData().setReversed(false);
  fillChannel(sd->ImageData(), lines, columns, image);
  fillChannel(sd->TimeStampData(), lines, 1, stamps);
  fillChannel(sd->S0S1Data(), lines, 1, flat);
  std::vector<float> inline5(static_cast<size_t>(lines) * 5, 40.0f);
  fillChannel(sd->AntiSpoofData(), lines, 5, inline5);
  sd->SetFlexTapeID(kRavolteFlexTapeID);
  sd->SetFlexVersion(data[1]);
  sd->SetParameter(1, 500);
  sd->SetSwipeDirection(data[0]);
  sd->SetStatus(0);
  sd->ClearQualityFlags();
  return true;
}

}  // namespace zel::fuzz
