// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/line_unpacker.h"

#include <cstring>

#include "image/sensor_parameters.h"

namespace zel {

// Expands each whole packed line into a raw line of fixed size by copying the head, widening the
// samples to bytes and taking the trailing channels from the end, after refusing settings that do
// not fit.
uint32_t unpackLines(const uint8_t* packed, size_t packedLength, uint32_t packedLineLength,
                     uint32_t lastImageChannel, uint32_t bits, uint8_t* out, size_t outCapacity) {
  if (packed == nullptr || out == nullptr || !isPackedSampleWidth(bits) || lastImageChannel > kRawLastChannel)
    return 0;
  const uint32_t k = 8 / bits;
  const uint32_t trailing = kRawLastChannel - lastImageChannel;
  // Also keeps packedLineLength above 0 for the division below.
  if (packedLineLength < kRawLineHeadBytes + packedSampleBytes(lastImageChannel, bits) + trailing) return 0;
  size_t lines = packedLength / packedLineLength;
  if (lines > outCapacity / kRawLineBytes) lines = outCapacity / kRawLineBytes;
  const uint32_t shift = 8 - bits;
  // With 2 bits, shift is 6, fill 0x1F and mask 3, so sample 2 becomes 0x9F.
  const uint8_t fill = static_cast<uint8_t>((1u << (shift - 1)) - 1u);
  const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1u);
  for (size_t n = 0; n < lines; ++n) {
    const uint8_t* in = packed + n * packedLineLength;
    uint8_t* line = out + n * kRawLineBytes;
    std::memcpy(line, in, kRawLineHeadBytes);
    uint8_t* ch = line + kRawLineHeadBytes;
    const uint8_t* samples = in + kRawLineHeadBytes;
    for (uint32_t c = 0; c <= lastImageChannel; ++c) {
      // With 2 bits, channel 5 lies in byte 1 from bit 2 up.
      const uint8_t s = static_cast<uint8_t>((samples[c / k] >> ((c % k) * bits)) & mask);
      ch[c] = static_cast<uint8_t>((s << shift) | fill);
    }
    // Counted back from the line's end, so padding after the samples is skipped.
    std::memcpy(ch + lastImageChannel + 1, in + packedLineLength - trailing, trailing);
  }
  return static_cast<uint32_t>(lines);
}

}  // namespace zel
