// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ravolte_core.h"

#include <algorithm>
#include <cstring>

namespace zel::ravolte {

uint32_t StandInCore::Reconstruct(const CoreCall& call) {
  if (call.input == nullptr || call.canvas == nullptr || call.canvasColumns == nullptr || call.canvasRows == nullptr)
    return kCoreNoInput;
  if (call.columns < 1 || call.rows < kCoreMinimumRows) return kCoreTooFewRows;
  // Only the leftmost 200 columns at most are kept, so a 400-column input loses its right half.
  const uint32_t width = std::min<uint32_t>(200, std::min(call.columns, kCanvasColumns));
  const uint32_t rows = std::min(call.rows, kCanvasRows);
  // Input rows are call.columns apart but canvas rows are packed at width: with 400 columns, row 1
  // is read from byte 400 and written at byte 200.
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(call.canvas + static_cast<size_t>(r) * width, call.input + static_cast<size_t>(r) * call.columns, width);
  *call.canvasColumns = width;
  *call.canvasRows = rows;
  return call.initialFlags;
}

}  // namespace zel::ravolte
