// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the seed corpus of the flex processor's fuzz target: short simulated flex swipes of a
// synthesised print (a live finger, a replica and a quick swipe with a pause) in the target's
// compact form. Usage: zel_fuzz_make_flex_corpus <corpus folder>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace {

namespace fs = std::filesystem;

// Writes the layout that expandFlexCapture reads, so both must change together. The flags byte is
// 1, which makes the reader take six baselines before the alternative lines.
std::vector<uint8_t> compact(const zel::sim::FlexSimulatedSwipe& s) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(s.direction), 4, zel::sim::kFlexColumns & 0xFF,
                              zel::sim::kFlexColumns >> 8, 0, 1, 0, 0};
  // The count has a single byte in the head, so lines beyond 255 are dropped, as is a partial last
  // line.
  const size_t alt = std::min<size_t>(s.alt.size() / zel::sim::kFlexLineBytes, 255);
  out[4] = static_cast<uint8_t>(alt);
  for (const auto& b : s.baselines) {
    std::vector<uint8_t> row(b);
    // Pads or cuts each baseline to one full line; any other length would shift everything the
    // reader takes after it.
    row.resize(zel::sim::kFlexLineBytes, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  out.insert(out.end(), s.alt.begin(), s.alt.begin() + static_cast<long>(alt * zel::sim::kFlexLineBytes));
  uint32_t previous = 0;
  for (int r = 0; r < s.lines; ++r) {
    // The reader multiplies the counter by 16 again: a stamp of 160 is stored as 10.
    const uint32_t counter = static_cast<uint32_t>(s.stamps[static_cast<size_t>(r)] / 16.0f) & 0xFFFF;
    // The reader sums the steps from 0, so the first step is the counter itself. The mask carries
    // later steps over a wrap: from 65530 to 4 is a step of 10.
    const uint32_t step = r == 0 ? counter : (counter - previous) & 0xFFFF;
    previous = counter;
    out.push_back(static_cast<uint8_t>(step & 0xFF));
    out.push_back(static_cast<uint8_t>(step >> 8));
    for (int c = 0; c < zel::sim::kFlexColumns; ++c) {
      // The reader subtracts the 128 again. Clamping comes before the cast because a float outside
      // the byte's range has no defined conversion: 200 becomes 328, is stored as 255 and reads
      // back as 127.
      const float v = s.image[static_cast<size_t>(r) * zel::sim::kFlexColumns + static_cast<size_t>(c)] + 128.0f;
      out.push_back(static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "flex_processor";
  fs::create_directories(dir);
  zel::sim::SynthesisOptions o;
  o.seed = 3;
  const zel::sim::FlexSwipeSimulator simulator(zel::sim::synthesiseFingerprint(o));
  struct Seed {
    const char* file;
    const char* profile;
    double landing, speed;
    bool stop;
  };
  // The first two seeds differ only in their profile; the third also changes landing and speed and
  // adds a stop.
  const Seed seeds[] = {{"live.bin", "normal", 130, 1.0, false},
                        {"replica.bin", "spoof", 130, 1.0, false},
                        {"quick_pause.bin", "reverse", 150, 1.6, true}};
  for (const Seed& seed : seeds) {
    zel::sim::FlexSwipeDescription d;
    // The profile is applied before the seed's own landing, speed and stop, so that these have the
    // last word.
    zel::sim::flexProfileByName(seed.profile, &d);
    d.landing = seed.landing;
    d.speed = d.speed2 = seed.speed;
    if (seed.stop) d.stops = {{0.5, 30}};
    zel::sim::FlexSimulatedSwipe swipe;
    std::string error;
    // A failed simulation ends the run with 1; seeds written before it stay in the folder.
    if (!simulator.Simulate(d, &swipe, &error)) {
      std::fprintf(stderr, "%s: %s\n", seed.file, error.c_str());
      return 1;
    }
    const std::vector<uint8_t> bytes = compact(swipe);
    std::ofstream(dir / seed.file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %d lines, %zu bytes\n", seed.file, swipe.lines, bytes.size());
  }
  return 0;
}
