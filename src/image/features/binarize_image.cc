// SPDX-License-Identifier: LGPL-2.1-or-later
// Resolution handling around the extraction pipeline.
#include "image/features/binarize_image.h"

#include <memory>
#include <new>
#include <vector>

#include "image/features/feature_extractor.h"

namespace zel::features {

// Runs the extractor on a fingerprint of any resolution by resampling it to the 500-dpi working
// grid and back. After the checks, each working pixel is picked from the caller's image, extract
// runs on the working rows, and those rows are sampled back over the caller's bytes while the
// minutiae are scaled to the same grid. The bytes are overwritten even when the verdict then
// fails, so a caller that still needs the grey image must keep a copy.
int32_t binarizeImage(uint32_t columns, uint32_t rows, uint8_t* bytes, uint32_t dpi,
                      FeaturePoint* features, size_t featureCapacity, int32_t* featureCount,
                      const ExtractionContext* context, BinarizeDetail* detail) noexcept {
  // Cleared ahead of the checks, so every early return leaves a count of 0.
  if (featureCount != nullptr) *featureCount = 0;
  if (context == nullptr) return kBinarizeNoContext;
  if (dpi < kMinDpi || dpi > kMaxDpi) return kBinarizeBadResolution;
  // Multiplied in 64 bits before dividing, with the fraction dropped: 401 columns at 1000 dpi give
  // 401 x 500 / 1000 = 200.
  const uint64_t width = static_cast<uint64_t>(columns) * kWorkingDpi / dpi;
  const uint64_t height = static_cast<uint64_t>(rows) * kWorkingDpi / dpi;
  if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide ||
      bytes == nullptr) {
    return kBinarizeBadSize;
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  if (detail != nullptr) {
    detail->width = w;
    detail->height = h;
  }
  try {
    std::vector<uint8_t> working(static_cast<size_t>(w) * h);
    std::vector<uint8_t*> rowPointers(h);
    for (int y = 0; y < h; ++y) {
      uint8_t* out = working.data() + static_cast<size_t>(y) * w;
      rowPointers[y] = out;
      // The division must come before the multiplication by columns, so that in points to the
      // start of a row. With 300 rows and h = 150, y = 7 reads from row 14.
      const uint8_t* in = bytes + static_cast<uint64_t>(y) * rows / h * columns;
      for (int x = 0; x < w; ++x) out[x] = in[static_cast<uint64_t>(x) * columns / w];
    }
    std::unique_ptr<ExtractionResult> owned;
    ExtractionResult* result = detail != nullptr ? &detail->result : nullptr;
    if (result == nullptr) {
      owned = std::make_unique<ExtractionResult>();
      result = owned.get();
    }
    const int32_t verdict = extract(w, h, rowPointers.data(), result, *context,
                                    detail != nullptr ? &detail->extras : nullptr);

    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* in = rowPointers[static_cast<uint64_t>(y) * h / rows];
      uint8_t* out = bytes + static_cast<uint64_t>(y) * columns;
      for (uint32_t x = 0; x < columns; ++x) out[x] = in[static_cast<uint64_t>(x) * w / columns];
    }
    if (features != nullptr && featureCount != nullptr) {
      int32_t stored = 0;
      for (int i = 0; i < result->minutiaeCount && static_cast<size_t>(stored) < featureCapacity;
           ++i) {
        FeaturePoint& f = features[stored++];
        f.x = static_cast<int32_t>(static_cast<uint64_t>(result->x[i]) * columns / w);
        f.y = static_cast<int32_t>(static_cast<uint64_t>(result->y[i]) * rows / h);
        f.direction = result->direction[i];
        f.type = result->type[i];
        f.quality = result->quality[i];
      }
      *featureCount = stored;
    }
    // The verdict has two meanings. With returnQuality set it is a quality that must lie below
    // qualityLimit; otherwise it is a flag, and 0 means failure.
    const bool success =
        context->returnQuality != 0 ? verdict < context->qualityLimit : verdict != 0;
    return success ? kBinarizeOk : kBinarizeFailed;
  } catch (...) {
    // The function is noexcept, so an exception such as bad_alloc from the working buffers would
    // end the program if it got past here.
    return kBinarizeFailed;
  }
}

}  // namespace zel::features
