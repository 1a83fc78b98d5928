// SPDX-License-Identifier: LGPL-2.1-or-later
// Binarising a fingerprint of any resolution: resample to 500 dpi, extract, sample back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/features/extraction_context.h"
#include "image/features/feature_extractor.h"

namespace zel::features {

// Results of binarizeImage.
constexpr int32_t kBinarizeOk = 0;
constexpr int32_t kBinarizeNoContext = -3;
constexpr int32_t kBinarizeBadResolution = -101;
constexpr int32_t kBinarizeBadSize = -102;
constexpr int32_t kBinarizeFailed = -103;  // quality too low, or no memory for the working images

constexpr int kMinDpi = 50;
constexpr int kMaxDpi = 5000;
constexpr int kWorkingDpi = 500;

// One minutia in the caller's pixel grid (the form stored in a features area).
struct FeaturePoint {
  int32_t x;
  int32_t y;
  int32_t direction;  // 0..239, units of 1.5 degrees
  int32_t type;       // 0 ridge ending, 1 bifurcation
  int32_t quality;    // 0..255, 0 best
};

// Everything an extraction found, in the 500-dpi working grid of width x height pixels.
struct BinarizeDetail {
  int width = 0;
  int height = 0;
  ExtractionResult result;
  ExtractionExtras extras;
};

// Binarises the columns x rows grey image in bytes in place (0 ridge, 255 elsewhere). The
// minutiae found go to features (as many as fit in featureCapacity; *featureCount says how many
// were stored; both may be null). detail, when not null, receives the full result.
// On -3, -101 and -102 the bytes are unchanged; never throws.
int32_t binarizeImage(uint32_t columns, uint32_t rows, uint8_t* bytes, uint32_t dpi,
                      FeaturePoint* features, size_t featureCapacity, int32_t* featureCount,
                      const ExtractionContext* context, BinarizeDetail* detail = nullptr) noexcept;

}  // namespace zel::features
