// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex processor's reconstruction core, behind one interface: it turns the unfolded
// finger band into a canvas at equal steps of finger travel and returns a result word of
// quality flags. StandInCore keeps the processor usable until the real core is installed.
#pragma once

#include <cstdint>

namespace zel::ravolte {

constexpr uint32_t kUnfoldedColumns = 400;
constexpr uint32_t kCanvasRows = 4000;
constexpr uint32_t kCanvasColumns = 400;
constexpr uint32_t kCoreMinimumRows = 51;
constexpr uint32_t kCoreNoInput = 7;
constexpr uint32_t kCoreTooFewRows = 0x80000004u;

// One call of the core. The input is rows x columns unfolded bytes (the core may compact it
// in place); the canvas is kCanvasRows x kCanvasColumns bytes filled with 255, and the core
// writes rows of the width it reports one after the other from its start. rowTimes has one
// rising time per input row in processing order (the core may rewrite them).
struct CoreCall {
  uint8_t* input = nullptr;
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint8_t* canvas = nullptr;
  uint32_t* canvasColumns = nullptr;  // in: kCanvasColumns; out: the canvas width
  uint32_t* canvasRows = nullptr;     // in: kCanvasRows; out: the rows made
  uint32_t flexVersion = 0;
  uint32_t direction = 0;             // 0, or any other value for the other way
  uint32_t* rowTimes = nullptr;
  int32_t darkness = 0;               // 20-bit fixed point
  uint32_t initialFlags = 0;          // the result word starts as these
};

class ReconstructionCore {
 public:
  virtual ~ReconstructionCore() = default;
  // The result word: kCoreNoInput without input or canvas, kCoreTooFewRows for no columns or
  // fewer than 51 rows (canvas size unchanged for both), else the initial flags with the
  // core's own bits.
  virtual uint32_t Reconstruct(const CoreCall& call) = 0;
};

// Passes the main segment through unchanged, one canvas row per input row: an image to look
// at, not a reconstruction. It checks its input as the real core does.
class StandInCore : public ReconstructionCore {
 public:
  uint32_t Reconstruct(const CoreCall& call) override;
};

}  // namespace zel::ravolte
