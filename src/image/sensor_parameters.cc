// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/sensor_parameters.h"

#include <cstdio>

namespace zel {

namespace {

// Checks the parameter table before its entries serve as line offsets, sizes or shifts, and
// computes the length of a packed line. The checks run in a fixed order and stop at the first
// failure, whose text reaches the caller through the optional why string. On success that string
// is left untouched.
bool fail(std::string* why, const char* text, uint32_t id, uint32_t value) {
  if (why) {
    char line[96];
    std::snprintf(line, sizeof line, "parameter %u (%s) = %u is out of range", id, text, value);
    *why = line;
  }
  return false;
}

bool checkRange(const uint16_t* p, uint32_t first, uint32_t last, const char* text, std::string* why) {
  // Bounding last first means the next test, first <= last, bounds first as well.
  if (p[last] > kRawLastChannel) return fail(why, text, last, p[last]);
  if (p[first] > p[last]) return fail(why, text, first, p[first]);
  return true;
}

}  // namespace

bool checkLineParameters(const uint16_t* p, std::string* why) {
  if (p == nullptr) {
    if (why) *why = "no parameters";
    return false;
  }
  if (!checkRange(p, param::kImageFirst, param::kImageLast, "image channels", why)) return false;
  if (!checkRange(p, param::kRateFirst, param::kRateLast, "rate channels", why)) return false;
  if (!checkRange(p, param::kCalFirst, param::kCalLast, "calibration channels", why)) return false;
  if (p[param::kImageGainChannel] > kRawLastChannel)
    return fail(why, "image gain channel", param::kImageGainChannel, p[param::kImageGainChannel]);
  if (p[param::kRateGainChannel] > kRawLastChannel)
    return fail(why, "rate gain channel", param::kRateGainChannel, p[param::kRateGainChannel]);
  // 0xFFFF passes here, so a successful check alone does not make these two usable as offsets.
  for (uint32_t id : {param::kAdcOffsetLow, param::kAdcOffsetHigh})
    if (p[id] > kRawLastChannel && p[id] != kNoChannel) return fail(why, "ADC offset channel", id, p[id]);
  const uint32_t bits = p[param::kBitsPerImageSample];
  if (bits != 0 && bits != 8 && !isPackedSampleWidth(bits))
    return fail(why, "bits per image sample", param::kBitsPerImageSample, bits);
  if (p[param::kFingerThresholdShift] >= 32)
    return fail(why, "finger threshold shift", param::kFingerThresholdShift, p[param::kFingerThresholdShift]);
  return true;
}

uint32_t packedLineLength(uint32_t lastImageChannel, uint32_t bits) {
  const uint32_t k = 8 / bits;
  const uint32_t reserved = kRawLastChannel - lastImageChannel;
  // The 7 is the 4-byte head plus 3 for rounding up: last channel 143 at 4 bits gives 144 + 72 + 7
  // = 223, cut to 220.
  return (reserved + (lastImageChannel + k) / k + 7) & ~3u;
}

}  // namespace zel
