// SPDX-License-Identifier: LGPL-2.1-or-later
// The parameters of one feature extraction and the record it fills.
#pragma once

#include <cstdint>

namespace zel::features {

constexpr int kMaxMinutiae = 1024;
constexpr int kMaxSingularPoints = 64;
constexpr int kMaxMapSide = 128;

// Pipeline parameters, in record order, with the values every binarisation uses.
struct ExtractionContext {
  uint8_t qualityLimit = 120;       // success when the quality figure is below this
  int32_t binarizeMethod = 1;       // 1 two-scale threshold, 0 single local mean
  int32_t binRadius1 = 3;
  int32_t binRadius2 = 5;           // also the radius of the single threshold
  int32_t binRadius3 = 7;
  uint8_t binUpperLevel = 130;
  uint8_t binLowerLevel = 115;
  uint8_t orientLevel = 19;         // pixel orientation low-contrast level
  uint8_t blockContrastLevel = 17;  // times 512
  uint8_t areaLevel = 196;
  uint8_t weakBlockLevel = 207;
  int32_t repairACount = 2;
  uint8_t repairBLevel1 = 30;
  uint8_t repairBLevel2 = 20;
  int32_t repairBCount1 = 0;
  int32_t repairBCount2 = 4;
  int32_t thinIterations = 12;
  int32_t facingPairRule = 1;
  int32_t keepInputCopy = 1;
  int32_t meanRadius = 4;
  int32_t normRadius = 128;
  int32_t binRadius4 = 16;
  int32_t binSmoothRadius = 16;
  int32_t orientRadius1 = 12;
  int32_t repairARadius = 12;
  int32_t repairBRadius = 12;
  int32_t orientRadius2 = 12;
  int32_t orientVariant = 0;
  int32_t maskHoleFill = 0;
  int32_t maskWiden = 0;
  int32_t extraSmoothing = 0;
  int32_t areaRadius = 16;
  int32_t returnQuality = 0;        // return the quality figure instead of the verdict
};

// Everything one extraction finds, in the working (500 dpi) pixel grid.
struct ExtractionResult {
  uint8_t ridgeCoverage;            // 0..255
  int32_t minutiaeCount;            // 0..1024
  int32_t x[kMaxMinutiae];
  int32_t y[kMaxMinutiae];
  int32_t direction[kMaxMinutiae];  // 0..239, units of 1.5 degrees
  int32_t type[kMaxMinutiae];       // 0 ridge ending, 1 bifurcation
  int32_t quality[kMaxMinutiae];    // 0..255, 0 best
  int32_t singularCount;            // 0..64
  int32_t sx[kMaxSingularPoints];
  int32_t sy[kMaxSingularPoints];
  int32_t sdir[kMaxSingularPoints];
  int32_t sidx[kMaxSingularPoints];  // +1 core, -1 delta
  int32_t mapWidth;
  int32_t mapHeight;
  uint8_t map[kMaxMapSide * kMaxMapSide];  // block orientations, row stride 128
};

// A context with the defaults above, zero-filled elsewhere; nullptr when memory is short.
ExtractionContext* createExtractionContext() noexcept;
void releaseExtractionContext(ExtractionContext* context) noexcept;

}  // namespace zel::features
