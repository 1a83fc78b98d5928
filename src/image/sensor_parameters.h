// SPDX-License-Identifier: LGPL-2.1-or-later
// The sensor parameters that lay out a raw scan line, and the checks that make them safe to
// use as offsets, sizes and shifts.
//
// A raw line is 292 bytes: two marker bytes (0x01 or 0xFE), a 16-bit little-endian time
// stamp, then 288 channel bytes; channel c is byte 4 + c. The parameter table (122 u16
// values, index = parameter id) says which channels carry which reading. Both ends of the
// line stream use these ids: the simulated units that write lines and the host that parses
// them.
//
//   std::string why;
//   if (!checkLineParameters(params.data(), &why)) ...   // refuse the sensor: 112 and an error line
#pragma once

#include <cstdint>
#include <string>

namespace zel {

constexpr uint32_t kRawLineBytes = 292;
constexpr uint32_t kRawLineHeadBytes = 4;
constexpr uint32_t kRawLineChannels = 288;
constexpr uint32_t kRawLastChannel = 287;
// Marker bytes; an ordinary line starts with two of them.
constexpr uint8_t kLineMarkerA = 0x01;
constexpr uint8_t kLineMarkerB = 0xFE;
// Third byte of the special lines (which start 0x01, 0x01).
constexpr uint8_t kLineRestart = 0x02;
constexpr uint8_t kLineAntiSpoofAlt = 0x03;
constexpr uint8_t kLineAntiSpoofAlt2 = 0x04;
// The five inline anti-spoof readings sit at fixed channels.
constexpr uint32_t kAntiSpoofFirstChannel = 280;
// A parameter that is "not there" (the ADC offset channels).
constexpr uint16_t kNoChannel = 0xFFFF;

// Parameter ids.
namespace param {
constexpr uint32_t kTimeStampTick = 1;
constexpr uint32_t kImageFirst = 10;
constexpr uint32_t kImageLast = 11;
constexpr uint32_t kRateFirst = 12;
constexpr uint32_t kRateLast = 13;
constexpr uint32_t kMilsBetweenRateDetectors = 22;  // sensorMilsBetweenRateDetectors
constexpr uint32_t kFingerMinimumCount = 26;
constexpr uint32_t kImageGainChannel = 29;
constexpr uint32_t kRateGainChannel = 30;
constexpr uint32_t kCalFirst = 32;
constexpr uint32_t kCalLast = 33;
constexpr uint32_t kImageMirrored = 34;
constexpr uint32_t kPolarityReversed = 35;
constexpr uint32_t kCalibrationWait = 42;
constexpr uint32_t kAdcOffsetLow = 47;
constexpr uint32_t kAdcOffsetHigh = 48;
constexpr uint32_t kFingerThresholdShift = 50;
constexpr uint32_t kFingerThreshold = 51;
constexpr uint32_t kDataEncryption = 59;
constexpr uint32_t kOffsetDivisor = 60;  // sensorOffsetDivisor
constexpr uint32_t kEncryptionValue = 65;
constexpr uint32_t kAdcOffsetBias = 74;
constexpr uint32_t kBitsPerImageSample = 85;  // sensorBitsPerImageSample
}  // namespace param

// True when every parameter that becomes an offset into the line, an array size or a shift
// is in range: first <= last <= 287 for the image, rate and calibration channels; the gain
// channels at most 287; the ADC offset channels at most 287 or 0xFFFF; bits per image sample
// 0, 1, 2, 4 or 8; the finger threshold shift below 32. Otherwise *why names the first
// parameter that is not.
bool checkLineParameters(const uint16_t* parameters, std::string* why = nullptr);

// Bits per sample 1, 2 or 4: the image channels come packed (8 and 0 mean one byte each).
inline bool isPackedSampleWidth(uint32_t bits) { return bits == 1 || bits == 2 || bits == 4; }

// Length of one packed line for channels 0 .. lastImageChannel packed at `bits` per sample:
// the reserved channels (287 - lastImageChannel) plus the packed samples plus 7, rounded
// down to a multiple of 4. It always holds the 4-byte head, the samples and the reserved
// channels. REQUIRES: isPackedSampleWidth(bits), lastImageChannel <= 287.
uint32_t packedLineLength(uint32_t lastImageChannel, uint32_t bits);
// Bytes of packed samples in a packed line: ((lastImageChannel + 1) * bits + 7) / 8.
inline uint32_t packedSampleBytes(uint32_t lastImageChannel, uint32_t bits) {
  return ((lastImageChannel + 1) * bits + 7) / 8;
}

}  // namespace zel
