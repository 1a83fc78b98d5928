// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw result of a capture, as a caller's record of raw channels holds it: seven uint32_t
// byte counts, then the channels' bytes in the order of RawBlock. Every channel has one row
// per scan line; an element is one byte, ToGray(v, -127, 128) of its value (four bytes, the
// value as a signed 32-bit integer in native order, for the time stamps). The exports write
// it; a program that gets it through them reads it back here, to keep it as a raw capture file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

class SensorData;

enum class RawBlock : uint32_t { Offset, Image, ImageGain, Rate, RateGain, Calibration, TimeStamps };
constexpr uint32_t kRawBlockCount = 7;
constexpr size_t kRawHeadBytes = kRawBlockCount * sizeof(uint32_t);

// Bytes of capture's raw result: the head and every channel.
size_t rawResultSize(const SensorData& capture);
// Writes capture's raw result to out, which holds rawResultSize(capture) bytes.
void writeRawResult(const SensorData& capture, uint8_t* out);
// Sets the seven channels of capture from a raw result of size bytes whose channels have rows
// rows each. False, capture's channels left as they were, when the counts overrun size or a
// channel is not a whole number of rows (or has bytes but rows is 0).
bool readRawResult(const uint8_t* bytes, size_t size, uint32_t rows, SensorData* capture);

}  // namespace zel
