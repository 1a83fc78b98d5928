// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex processor's reconstruction core: eight integer stages that select the lines that
// moved, drop the pauses, normalise the segments, align side and main segment to measure the
// finger's speed and drift, rebuild the canvas at equal steps of travel and judge it.
#pragma once

#include "image/processing/ravolte_core.h"

namespace zel::ravolte {

class IntegerCore : public ReconstructionCore {
 public:
  uint32_t Reconstruct(const CoreCall& call) override;
};

}  // namespace zel::ravolte
