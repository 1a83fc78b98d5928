// SPDX-License-Identifier: LGPL-2.1-or-later
// The three processors that only take part in naming, lookup and the applied marks: nothing in
// this system runs them, so their Process leaves the capture alone.
#pragma once

#include "image/processing/image_processor.h"

namespace zel {

class kx7_RateCorrect_ImageProcessor : public ImageProcessor {
 public:
  kx7_RateCorrect_ImageProcessor() : ImageProcessor(kRateCorrectProcessorID) {}
  int32_t Process(SensorData&) override { return -1; }
};

class kx7_GainAndOffset_ImageProcessor : public ImageProcessor {
 public:
  kx7_GainAndOffset_ImageProcessor() : ImageProcessor(kGainAndOffsetProcessorID) {}
  int32_t Process(SensorData&) override { return -1; }
};

class KelvarinImageEnhancingImageProcessor : public ImageProcessor {
 public:
  KelvarinImageEnhancingImageProcessor() : ImageProcessor(kImageEnhancingProcessorID) {}
  int32_t Process(SensorData&) override { return -1; }
};

}  // namespace zel
