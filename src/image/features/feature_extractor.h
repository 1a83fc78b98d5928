// SPDX-License-Identifier: LGPL-2.1-or-later
// The feature extraction pipeline of a 500-dpi grey fingerprint.
#pragma once

#include <cstdint>
#include <vector>

#include "image/features/extraction_context.h"

namespace zel::features {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 2048;

// Runs the whole pipeline on the width x height grey image held in rows (one pointer per row),
// fills result and leaves the binary ridge image (0 ridge, 255 elsewhere, white outside the
// usable area) in rows. Returns 1 when the quality figure is below context.qualityLimit, else 0;
// with context.returnQuality set, returns the quality figure instead. Sides outside 16..2048
// return 0 and leave everything untouched. Throws std::bad_alloc when memory is short.
// extras, when not null, receives what the result record does not carry, for tools and tests.
struct ExtractionExtras {
  int quality = 255;                 // the quality figure, 0..255, lower is better
  std::vector<uint8_t> orientation;  // width x height: bits 0-6 orientation (127 none),
                                     // bit 7 set outside the usable area
};
int32_t extract(int width, int height, uint8_t* const* rows, ExtractionResult* result,
                const ExtractionContext& context, ExtractionExtras* extras = nullptr);

}  // namespace zel::features
