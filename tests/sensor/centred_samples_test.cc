// SPDX-License-Identifier: LGPL-2.1-or-later
// Every instruction set's path of the sample conversion against the plain loop, for runs
// that end inside and at the edge of a round, in both directions and polarities.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sensor/centred_samples.h"

namespace zel {
namespace {

TEST(CentredSamples, EveryPathMatchesThePlainLoop) {
  std::mt19937 rng(5);
  std::vector<uint8_t> in(300);
  for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
  in[0] = 0;
  in[1] = 255;
  in[2] = 128;
  for (SampleIsa isa : {SampleIsa::Sse2, SampleIsa::Avx2}) {
    if (!sampleIsaAvailable(isa)) continue;
    for (uint32_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 26u, 240u, 288u}) {
      for (bool reversed : {false, true}) {
        for (bool mirrored : {false, true}) {
          SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + " n " + std::to_string(n) +
                       (reversed ? " reversed" : "") + (mirrored ? " mirrored" : ""));
          // One guard element past the run: nothing may be written there.
          std::vector<float> expected(n + 1, 999.0f), got(n + 1, 999.0f), chosen(n + 1, 999.0f);
          centredSamplesWith(SampleIsa::Plain, in.data() + 1, n, reversed, mirrored, expected.data());
          centredSamplesWith(isa, in.data() + 1, n, reversed, mirrored, got.data());
          centredSampleRun(reversed, mirrored)(in.data() + 1, n, chosen.data());
          EXPECT_EQ(got, expected);
          EXPECT_EQ(chosen, expected);
          if (n > 2) {
            const int32_t first = mirrored ? in[n] : in[1];
            EXPECT_EQ(expected[0], static_cast<float>((first - 128) * (reversed ? -1 : 1)));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zel
