// SPDX-License-Identifier: LGPL-2.1-or-later
// Sensor bytes to capture values for a run of channels: out[j] = (in[j] - 128) * polarity,
// polarity -1 when reversed, with the columns mirrored (out[j] from in[n - 1 - j]) when
// asked. The values are small integers, so every path gives the same floats; the parser's
// image and rate channels go through here, 8 or 16 channels a round.
#pragma once

#include <cstdint>

namespace zel {

void centredSamples(const uint8_t* in, uint32_t n, bool reversedPolarity, bool mirrored, float* out);

// The same as one function for a fixed polarity and direction, chosen once for a whole
// capture so that each line costs one call.
using SampleRun = void (*)(const uint8_t* in, uint32_t n, float* out);
SampleRun centredSampleRun(bool reversedPolarity, bool mirrored);

// The instruction sets centredSamples chooses from (the widest the processor has); tests run
// each of them against the plain loop.
enum class SampleIsa { Plain, Sse2, Avx2 };
bool sampleIsaAvailable(SampleIsa isa);
void centredSamplesWith(SampleIsa isa, const uint8_t* in, uint32_t n, bool reversedPolarity, bool mirrored, float* out);

}  // namespace zel
