// SPDX-License-Identifier: LGPL-2.1-or-later
// The working images of one extraction, shared by the stages.
//
// The stages are implemented in the files named after them: ridge_image.cc,
// skeleton.cc and minutiae.cc.
#pragma once

#include <cstdint>
#include <vector>

#include "image/features/extraction_context.h"
#include "image/features/plane.h"

namespace zel::features {

struct Workspace {
  int width = 0;
  int height = 0;
  Plane a;             // the grey image, then the binary ridge image
  Plane n;             // mean, normalised, strength, density, finally the skeleton
  Plane m;             // orientation (bits 0-6) and mask (bit 7)
  Plane c;             // input copy for the patch check (empty when not kept)
  Plane t1, t2, t3;    // temporaries
  Plane mean1, mean3;  // box means of A at the first and third binarisation radius
  Plane nearSingular;  // 1 within 16 pixels of a singular point
  std::vector<int32_t> colScratch;  // 4 * width
  std::vector<uint16_t> count1, count2;  // window counts, width * height each
  int quality = 255;

  Workspace() = default;
  Workspace(int w, int h);
  // Sizes every buffer for w x h, keeping the memory; contents are left as they were (the
  // stages write each buffer before they read it).
  void reset(int w, int h);
  void markNearSingular(const ExtractionResult& result);
};

// Stages 13 to 18: enhancement, binarisation, repair, majority, whitening, coverage.
void buildRidgeImage(Workspace& ws, const ExtractionContext& context, ExtractionResult* result);

// Smoothing passes that ridge repair gives a usable pixel of orientation strength 0..255.
int repairCount(int strength, const ExtractionContext& context);

// Stages 19 to 21 on ws.n: thinning, gap joining, loop/bridge/triangle clean-up.
void thin(Plane& image, int maxIterations);
// The same thinning pixel by pixel from a copy of the image per sub-pass, for tests.
void thinReference(Plane& image, int maxIterations);
void joinGaps(Plane& skeleton, const Plane& orientation);
void cleanJunctions(Plane& skeleton, const Plane& orientation);

// Stages 22 to 24: detection, filtering and compaction of minutiae.
void detectMinutiae(const Plane& orientation, Plane& skeleton, ExtractionResult* result);
void filterMinutiae(const Workspace& ws, const ExtractionContext& context,
                    ExtractionResult* result);
void compactMinutiae(ExtractionResult* result);

}  // namespace zel::features
