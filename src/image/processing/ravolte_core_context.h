// SPDX-License-Identifier: LGPL-2.1-or-later
// The working state of one call of the flex reconstruction core and its eight stages, exposed
// one by one for tests. Stages 1 to 3 (line selection, pause removal, normalisation) live in
// ravolte_core_front.cc, stages 4 and 5 with their clean-ups in ravolte_core_alignment.cc,
// stages 6 to 8 in ravolte_core_canvas.cc.
#pragma once

#include <cstdint>
#include <vector>

namespace zel::ravolte {

struct Geometry;

// The core's tuning values; only the fields a stage reads are kept.
struct CoreParameters {
  uint32_t segmentDistance = 6;  // P0, canvas rows between side and main segment
  uint32_t timeBase = 500;       // P8
  uint32_t sideWidth = 64;       // P12
  int32_t sideAnchor = 0;        // P16
  int32_t sideOffset = 0;        // P20
  int16_t searchStart = -6;      // P24
  int16_t searchEnd = 6;         // P26
  bool twoSides = false;         // P41
  uint8_t selectionThreshold = 20;  // P43; 0 selects the adaptive threshold
  // Column ranges of normalisation taken from the geometry row.
  uint32_t mainWidth = 200;      // w0
  uint32_t sideFirst = 0;        // gap0 + w0 + 1
  uint32_t sideLast = 0;         // gap0 + w0 + s1 + g + s2
};
CoreParameters parametersFor(const Geometry& geometry);

constexpr int16_t kNoShift = 32767;

struct CoreContext {
  CoreParameters p;
  uint8_t* input = nullptr;
  uint32_t W = 0;
  uint32_t R = 0;
  uint32_t direction = 0;
  uint32_t* times = nullptr;
  int64_t darkness = 0;
  std::vector<uint8_t> work;  // R' rows of W bytes
  uint32_t Rp = 0;            // R'
  uint32_t result = 0;
  std::vector<uint32_t> M;
  std::vector<uint8_t> marks;
  std::vector<int16_t> H;
  std::vector<int16_t> D;
  std::vector<uint32_t> E;
  int32_t J = 0;
  int32_t speedMin = 0, speedMax = 0, speedMean = 0;
  int32_t S2 = 0, S3 = 0, S4 = 0;
  int32_t centralBrightness = 0;
  // The canvas and its size.
  uint8_t* canvas = nullptr;
  uint64_t canvasBytes = 0;
  uint32_t canvasColumns = 0;
  uint32_t canvasRows = 0;

  uint8_t* inputRow(uint32_t r) { return input + static_cast<size_t>(r) * W; }
  uint8_t* workRow(uint32_t r) { return work.data() + static_cast<size_t>(r) * W; }
};

// The difference of two rows over every second byte of the compared width.
uint32_t rowDifference(const uint8_t* a, const uint8_t* b, uint32_t W);
// The adaptive selection threshold t in tenths of a grey level (100 ... 400).
uint32_t adaptiveThreshold(const uint8_t* input, uint32_t W, uint32_t R);

// Stage 1. False when the capture is rejected (the result word then has 0x80000004).
bool selectLines(CoreContext& c);
// Stage 2.
void removePauses(CoreContext& c);
// Stage 3 over rows x W bytes.
void normalise(uint8_t* image, uint32_t rows, uint32_t W, int64_t darkness, const CoreParameters& p);
// Stage 4 (with the offset validation and smoothing).
void alignVertically(CoreContext& c);
// The offset validation alone: true when it succeeds.
bool validateOffsets(CoreContext& c);
// Stage 5 (with the lateral clean-up).
void alignLaterally(CoreContext& c);
void cleanUpLateral(CoreContext& c);
// Stage 6.
void computeSpeeds(CoreContext& c);
// Stage 7.
void buildCanvas(CoreContext& c);
// Stage 8.
void judge(CoreContext& c);

// The running median used by stage 6, in place.
void runningMedian(std::vector<uint32_t>& values, uint32_t count, uint32_t radius);

}  // namespace zel::ravolte
