// SPDX-License-Identifier: LGPL-2.1-or-later
// IR_Rate_ImageProcessor: rebuilds the sensor's swipe lines from a capture, runs the IR_Rate
// reconstruction and writes the resampled 240-column image back into the image channel.
#pragma once

#include <cstdint>
#include <vector>

#include "image/processing/image_processor.h"

namespace zel {

class SensorData;

class IR_Rate_ImageProcessor : public ImageProcessor {
 public:
  IR_Rate_ImageProcessor() : ImageProcessor(kIRRateProcessorID) {}

  int32_t Process(SensorData& sd) override;

  // Options handed to the component.
  static constexpr uint32_t kFlags = 0x351C;
  // Image plus rate columns that fit a 292-byte line after its 6-byte head and before its
  // 20-byte tail.
  static constexpr uint32_t kMaxLineColumns = 266;
  // Rows taken from the result (500 rows of 240 columns).
  static constexpr int32_t kMaxRowsTaken = 500;

  // One 292-byte line per image row (at most `maxLines`), as the sensor delivered them.
  // False when the geometry does not fit a line.
  static bool RebuildLines(const SensorData& sd, uint32_t maxLines, std::vector<uint8_t>* lines);
};

}  // namespace zel
