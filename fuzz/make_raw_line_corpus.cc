// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the seed corpus of the raw line parser's fuzz target: short streams of the
// simulated sensor as the encoder writes them, each after the target's option bytes.
// Usage: zel_fuzz_make_raw_line_corpus <corpus folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "simulator/idle_line_source.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/sensor_geometry.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes idle(uint32_t lines, const zel::sim::SensorGeometry& g, const zel::sim::RawEncodeOptions& options = {}) {
  zel::sim::IdleLineSource source(g, 2, options);
  Bytes out;
  source.append(lines, &out);
  return out;
}

Bytes special(uint8_t type) {
  Bytes body(zel::kRawLineBytes, 0x90), line(zel::kRawLineBytes);
  zel::sim::makeAntiSpoofAltLine(body.data(), type, line.data());
  return line;
}

Bytes restart() {
  Bytes line(zel::kRawLineBytes);
  zel::sim::makeRestartLine(line.data());
  return line;
}

// Option bytes (see raw_line_parser_fuzzer.cc), then the parts.
void write(const fs::path& path, Bytes head, std::initializer_list<Bytes> parts) {
  for (const Bytes& p : parts) head.insert(head.end(), p.begin(), p.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                              static_cast<std::streamsize>(head.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::path(argv[1]) / "raw_line_parser";
  fs::create_directories(root);
  const zel::sim::SensorGeometry g = zel::sim::kx7Geometry(4);
  const Bytes three = idle(3, g);
  write(root / "plain", {0, 0, 0, 0, 0}, {three});
  write(root / "stray_and_restart", {0, 0, 0, 0, 0}, {Bytes(10, 0x55), three, restart(), idle(2, g)});
  write(root / "restart_and_antispoof_lines", {0, 4, 0, 0, 0}, {special(3), three, special(4)});
  write(root / "mirrored_reversed", {3, 0, 0, 0, 0}, {three});
  write(root / "test_pattern", {4, 0, 0, 0, 0}, {three});
  write(root / "scrambled", {8, 0, 0, 0x5A, 0}, {idle(3, g, {true, 0x5A})});
  zel::sim::SensorGeometry packed = g;
  packed.set(zel::param::kBitsPerImageSample, 4);
  write(root / "packed4", {16, 0, 2, 0, 1}, {idle(3, packed)});
  // Own channel parameters: the 4-bit case of a 192-channel image, in a valid order.
  Bytes custom = {32, 0, 0, 0, 0};
  for (uint16_t v : {2, 191, 192, 217, 219, 218, 0, 1, 220, 221}) {
    custom.push_back(static_cast<uint8_t>(v));
    custom.push_back(static_cast<uint8_t>(v >> 8));
  }
  write(root / "own_parameters", custom, {three});
  return 0;
}
