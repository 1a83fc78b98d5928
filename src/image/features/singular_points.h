// SPDX-License-Identifier: LGPL-2.1-or-later
// Cores and deltas: block candidates grouped, then located and directed at pixel level.
#pragma once

#include "image/features/block_orientation.h"
#include "image/features/extraction_context.h"
#include "image/features/plane.h"

namespace zel::features {

// Orientation variation of a pixel of the orientation image over its 5 x 5 window.
int orientationVariation(const Plane& orientation, int x, int y) noexcept;

// Groups adjacent candidates; each group with one index gives a point appended to the result
// (at most 64). orientation is the pixel orientation image (mask bits not yet set).
void locateSingularPoints(const Plane& orientation, const BlockCandidate* candidates, int count,
                          ExtractionResult* result);

}  // namespace zel::features
