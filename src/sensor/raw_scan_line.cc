// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/raw_scan_line.h"

#include "image/sensor_parameters.h"
#include "sensor/sensor.h"

namespace zel {

// Skips the line's head bytes and copies the channels into a new ScanLine the caller owns; each
// sum wraps, so 0x80 becomes 0.
std::unique_ptr<ScanLine> scanLineFromRawLine(const uint8_t* line) {
  if (line == nullptr) return nullptr;
  auto scan = std::make_unique<ScanLine>(kRawLineChannels);
  uint8_t* out = scan->buffer();
  for (uint32_t i = 0; i < kRawLineChannels; ++i) out[i] = static_cast<uint8_t>(line[kRawLineHeadBytes + i] + 128u);
  return scan;
}

}  // namespace zel
