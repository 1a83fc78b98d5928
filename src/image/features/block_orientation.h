// SPDX-License-Identifier: LGPL-2.1-or-later
// Block orientation map (16 x 16 pixel blocks), weak-block marking and block-level singular
// point candidates.
#pragma once

#include <cstdint>
#include <vector>

#include "image/features/extraction_context.h"
#include "image/features/plane.h"

namespace zel::features {

constexpr int kBlockSide = 16;
constexpr uint8_t kInvalidBlock = 255;

struct BlockMaps {
  int width = 0;   // blocks per row: image width / 16
  int height = 0;  // block rows: image height / 16
  std::vector<uint8_t> orientation;  // 0..119, 127 none, 255 invalid (weak neighbourhood)
  std::vector<uint8_t> strength;
};

// Orientation and strength per block from the grey image, then weak blocks made invalid.
void computeBlockMaps(const Plane& grey, const ExtractionContext& context, BlockMaps* maps);

struct BlockCandidate {
  int bx;
  int by;
  int index;  // Poincare index of the 12-block ring: +1 core, -1 delta
};

// Poincare index of a closed ring of orientations (0..119) walked in order; 0 when a step is
// ambiguous (both lifts equally close).
int ringIndex(const int* orientations, int count) noexcept;

// Blocks whose 8- and 12-block rings are valid and give a consistent non-zero index; at most
// max candidates, in row order.
int findBlockCandidates(const BlockMaps& maps, BlockCandidate* out, int max);

}  // namespace zel::features
