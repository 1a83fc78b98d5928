// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ravolte_integer_core.h"

#include <algorithm>
#include <new>

#include "image/processing/ravolte_core_context.h"
#include "image/processing/ravolte_steps.h"

namespace zel::ravolte {

// Runs the eight stages in order on one CoreContext and reports the canvas size and a result word.
// Input rows and times are changed in place, so the caller cannot rely on their contents
// afterwards. Both images are normalised after the pauses are removed, at the row counts that step
// leaves.
uint32_t IntegerCore::Reconstruct(const CoreCall& call) {
  if (call.input == nullptr || call.canvas == nullptr || call.canvasColumns == nullptr || call.canvasRows == nullptr ||
      call.rowTimes == nullptr)
    return kCoreNoInput;
  if (call.columns < 1 || call.rows < kCoreMinimumRows) return kCoreTooFewRows;
  try {
    CoreContext c;
    c.p = parametersFor(geometryFor(call.flexVersion));
    c.input = call.input;
    c.W = call.columns;
    c.R = call.rows;
    c.direction = call.direction;
    c.times = call.rowTimes;
    c.darkness = call.darkness;
    c.result = call.initialFlags;
    c.canvas = call.canvas;
    // The canvas holds what the caller says it holds, never more than the agreed size.
    c.canvasBytes = std::min<uint64_t>(static_cast<uint64_t>(*call.canvasColumns) * *call.canvasRows,
                                       static_cast<uint64_t>(kCanvasColumns) * kCanvasRows);
    if (!selectLines(c)) {
      *call.canvasColumns = 0;
      *call.canvasRows = 0;
      // Still contains the caller's initial flags besides the rejection bits.
      return c.result;
    }
    removePauses(c);
    normalise(c.input, c.R, c.W, c.darkness, c.p);
    normalise(c.work.data(), c.Rp, c.W, c.darkness, c.p);
    alignVertically(c);
    alignLaterally(c);
    computeSpeeds(c);
    buildCanvas(c);
    judge(c);
    *call.canvasColumns = c.canvasColumns;
    *call.canvasRows = c.canvasRows;
    return c.result;
  } catch (const std::bad_alloc&) {
    // Flags gathered so far are dropped; the top bit alone reaches qualityFlagsOf and makes it
    // reject the capture.
    return 0x80000000u;
  }
}

}  // namespace zel::ravolte
