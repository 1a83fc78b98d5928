// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 13 to 18: ridge enhancement, binarisation, ridge repair, majority, whitening, coverage.
#include <algorithm>
#include <utility>
#include <vector>

#include "image/features/box_filter.h"
#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/kernel_path.h"
#include "image/features/orientation.h"
#include "image/features/oriented_smoothing.h"

namespace zel::features {
namespace {

constexpr uint8_t kCountBits = 0x07;

// One row of windowHasRidge: columnMin takes the minima of the three rows' columns.
__attribute__((always_inline)) inline void ridgeRowBody(const uint8_t* __restrict up,
                                                       const uint8_t* __restrict mid,
                                                       const uint8_t* __restrict down,
                                                       uint8_t* __restrict columnMin,
                                                       uint8_t* __restrict out, int w) {
  for (int x = 0; x < w; ++x) columnMin[x] = std::min(std::min(up[x], mid[x]), down[x]);
  for (int x = 1; x < w - 1; ++x) {
    out[x] = std::min(std::min(columnMin[x - 1], columnMin[x]), columnMin[x + 1]) == 0 ? 1 : 0;
  }
}

ZEL_KERNEL_FORMS(void, ridgeRow, ridgeRowBody,
                 (const uint8_t* __restrict up, const uint8_t* __restrict mid,
                  const uint8_t* __restrict down, uint8_t* __restrict columnMin,
                  uint8_t* __restrict out, int w),
                 (up, mid, down, columnMin, out, w))

// For the interior pixels of a binary image (0 ridge, 255 elsewhere): 1 where the 3 x 3
// window holds a ridge pixel (its sum minus 9 is below 2278), else 0; the outermost rows and
// columns of out are 0. With only 0 and 255 present that is the window's minimum being 0,
// taken as a column minimum over three rows and then across three columns.
void windowHasRidge(const Plane& image, std::vector<uint8_t>& columnMin, Plane* out) {
  const int w = image.width;
  const int h = image.height;
  columnMin.resize(w);
  auto row = pickKernel(ridgeRowPlain, ridgeRowSse2, ridgeRowAvx2);
  std::fill(out->row(0), out->row(0) + w, 0);
  for (int y = 1; y < h - 1; ++y) {
    uint8_t* o = out->row(y);
    o[0] = 0;
    o[w - 1] = 0;
    row(image.row(y - 1), image.row(y), image.row(y + 1), columnMin.data(), o, w);
  }
  std::fill(out->row(h - 1), out->row(h - 1) + w, 0);
}

void orientedSmoothInPlace(Workspace& ws, const Plane& orientation, const uint8_t* select) {
  orientedSmooth(ws.a.data(), ws.width, orientation.data(), ws.width, select, ws.width, kCountBits,
                 ws.t3.data(), ws.width, ws.width, ws.height);
  std::swap(ws.a.pixels, ws.t3.pixels);
}

// image[i] to 0 below the mean that density[i] picks (the first at or above upper, the second
// at or above lower, else the third), to 255 otherwise. All three means are read, so that
// the loop has no branches and vectorises.
__attribute__((always_inline)) inline void thresholdByLevelBody(
    uint8_t* __restrict image, const uint8_t* __restrict density, const uint8_t* __restrict first,
    const uint8_t* __restrict second, const uint8_t* __restrict third, int upper, int lower,
    size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int d = density[i];
    const uint8_t m1 = first[i];
    const uint8_t m2 = second[i];
    const uint8_t m3 = third[i];
    const uint8_t mean = d >= upper ? m1 : d >= lower ? m2 : m3;
    image[i] = image[i] < mean ? 0 : 255;
  }
}

ZEL_KERNEL_FORMS(void, thresholdByLevel, thresholdByLevelBody,
                 (uint8_t* __restrict image, const uint8_t* __restrict density,
                  const uint8_t* __restrict first, const uint8_t* __restrict second,
                  const uint8_t* __restrict third, int upper, int lower, size_t count),
                 (image, density, first, second, third, upper, lower, count))

// image[i] to 0 below mean[i], else 255.
__attribute__((always_inline)) inline void thresholdBelowBody(uint8_t* __restrict image,
                                                             const uint8_t* __restrict mean,
                                                             size_t count) {
  for (size_t i = 0; i < count; ++i) image[i] = image[i] < mean[i] ? 0 : 255;
}

ZEL_KERNEL_FORMS(void, thresholdBelow, thresholdBelowBody,
                 (uint8_t* __restrict image, const uint8_t* __restrict mean, size_t count),
                 (image, mean, count))

// out[i] 0 where image[i] is below the mean of a[i] and b[i] (rounded down), else 255.
__attribute__((always_inline)) inline void thresholdMidBody(const uint8_t* __restrict image,
                                                           const uint8_t* __restrict a,
                                                           const uint8_t* __restrict b,
                                                           uint8_t* __restrict out,
                                                           size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = image[i] < (a[i] + b[i]) / 2 ? 0 : 255;
}

ZEL_KERNEL_FORMS(void, thresholdMid, thresholdMidBody,
                 (const uint8_t* __restrict image, const uint8_t* __restrict a,
                  const uint8_t* __restrict b, uint8_t* __restrict out, size_t count),
                 (image, a, b, out, count))

// image[i] to 255 where orientation[i] has the mask bit.
__attribute__((always_inline)) inline void whitenMaskedBody(uint8_t* __restrict image,
                                                           const uint8_t* __restrict orientation,
                                                           size_t count) {
  for (size_t i = 0; i < count; ++i) image[i] = (orientation[i] & kMaskBit) ? 255 : image[i];
}

ZEL_KERNEL_FORMS(void, whitenMasked, whitenMaskedBody,
                 (uint8_t* __restrict image, const uint8_t* __restrict orientation,
                  size_t count),
                 (image, orientation, count))

// Stage 14d: threshold A against the mean whose window the density in N selects.
// With meansKept, the radius 1 and 3 means of A are those ridgeDensity left in mean1 and
// mean3 (A has not changed since).
void thresholdByDensity(Workspace& ws, const ExtractionContext& context, bool meansKept) {
  const int w = ws.width;
  const int h = ws.height;
  if (!meansKept) {
    boxMean(ws.a.data(), w, ws.mean1.data(), w, w, h, context.binRadius1, ws.colScratch.data());
    boxMean(ws.a.data(), w, ws.mean3.data(), w, w, h, context.binRadius3, ws.colScratch.data());
  }
  boxMean(ws.a.data(), w, ws.t2.data(), w, w, h, context.binRadius2, ws.colScratch.data());
  pickKernel(thresholdByLevelPlain, thresholdByLevelSse2, thresholdByLevelAvx2)(
      ws.a.data(), ws.n.data(), ws.mean1.data(), ws.t2.data(), ws.mean3.data(),
      context.binUpperLevel, context.binLowerLevel, ws.a.pixels.size());
}

void thresholdSingle(Workspace& ws, const ExtractionContext& context) {
  const int w = ws.width;
  boxMean(ws.a.data(), w, ws.t1.data(), w, w, ws.height, context.binRadius2, ws.colScratch.data());
  pickKernel(thresholdBelowPlain, thresholdBelowSse2, thresholdBelowAvx2)(
      ws.a.data(), ws.t1.data(), ws.a.pixels.size());
}

// Windows up to this many pixels take the float form of the ridge share.
constexpr int kFloatShareWindow = 4096;

// k * 255 / n (0 for n = 0), weighted by orientation, for counts of windows of at most
// kFloatShareWindow pixels: (k x 255 + 0.5) and n are exact floats and the rounding of their
// quotient (below 255.5 x 2^-24) stays under the 0.5 / n that the half adds.
__attribute__((always_inline)) inline void densitySharesBody(const uint16_t* __restrict usable,
                                                            const uint16_t* __restrict ridge,
                                                            const uint8_t* __restrict orientation,
                                                            const int32_t* __restrict weight,
                                                            uint8_t* __restrict out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int n = usable[i];
    const int share = static_cast<int>((static_cast<float>(ridge[i] * 255) + 0.5f) /
                                       static_cast<float>(n + (n == 0)));  // no branch
    out[i] = static_cast<uint8_t>(share * weight[orientation[i] & 0x7F] / 100);
  }
}

ZEL_KERNEL_FORMS(void, densityShares, densitySharesBody,
                 (const uint16_t* usable, const uint16_t* ridge, const uint8_t* orientation,
                  const int32_t* weight, uint8_t* out, size_t count),
                 (usable, ridge, orientation, weight, out, count))

void densityShares(const uint16_t* usable, const uint16_t* ridge, const uint8_t* orientation,
                   const int32_t* weight, uint8_t* out, size_t count) {
  pickKernel(densitySharesPlain, densitySharesSse2, densitySharesAvx2)(usable, ridge, orientation,
                                                                       weight, out, count);
}

// Stage 14 a to c: ridge density of a preliminary threshold, into N.
void ridgeDensity(Workspace& ws, const ExtractionContext& context) {
  const int w = ws.width;
  const int h = ws.height;
  boxMean(ws.a.data(), w, ws.mean1.data(), w, w, h, context.binRadius1, ws.colScratch.data());
  boxMean(ws.a.data(), w, ws.mean3.data(), w, w, h, context.binRadius3, ws.colScratch.data());
  Plane& preliminary = ws.n;
  pickKernel(thresholdMidPlain, thresholdMidSse2, thresholdMidAvx2)(
      ws.a.data(), ws.mean1.data(), ws.mean3.data(), preliminary.data(), ws.a.pixels.size());
  // t1: usable interior pixels; t2: those of them next to a preliminary ridge pixel.
  std::fill(ws.t1.pixels.begin(), ws.t1.pixels.end(), 0);
  std::vector<uint8_t> columnMin;
  windowHasRidge(preliminary, columnMin, &ws.t2);
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* mrow = ws.m.row(y);
    uint8_t* usable = ws.t1.row(y);
    uint8_t* ridge = ws.t2.row(y);
    for (int x = 1; x < w - 1; ++x) {
      const bool open = (mrow[x] & kMaskBit) == 0;
      usable[x] = open ? 1 : 0;
      ridge[x] = open ? ridge[x] : 0;
    }
  }
  boxSum16(ws.t1.data(), w, ws.count1.data(), w, w, h, context.binRadius4, ws.colScratch.data());
  boxSum16(ws.t2.data(), w, ws.count2.data(), w, w, h, context.binRadius4, ws.colScratch.data());
  // k * 255 / n through reciprocals: floor((m + 0.5) / n) is floor(m / n) for whole m, and
  // the rounding of 1 / n is far below the 0.5 / n margin.
  const int window = 2 * context.binRadius4 + 1;
  int32_t weight[128];
  for (int o = 0; o < 128; ++o) weight[o] = densityWeight(o);
  if (window * window <= kFloatShareWindow) {
    densityShares(ws.count1.data(), ws.count2.data(), ws.m.data(), weight, ws.t3.data(),
                  ws.t3.pixels.size());
    boxMean(ws.t3.data(), w, ws.n.data(), w, w, h, context.binSmoothRadius, ws.colScratch.data());
    return;
  }
  std::vector<double> reciprocal(static_cast<size_t>(window) * window + 1, 0.0);
  for (size_t n = 1; n < reciprocal.size(); ++n) reciprocal[n] = 1.0 / static_cast<double>(n);
  for (size_t i = 0; i < ws.t3.pixels.size(); ++i) {
    const int n = ws.count1[i];
    const int k = ws.count2[i];
    const int share = static_cast<int>((k * 255 + 0.5) * reciprocal[n]);
    ws.t3.pixels[i] = static_cast<uint8_t>(share * weight[ws.m.pixels[i] & 0x7F] / 100);
  }
  boxMean(ws.t3.data(), w, ws.n.data(), w, w, h, context.binSmoothRadius, ws.colScratch.data());
}

// Fresh orientations into the orientation plane (keeping the mask bit) and, for usable pixels
// away from singular points, the pass count of their strength into the density's low bits.
// Without branches, so that it vectorises (the count table is int32 for gathers).
__attribute__((always_inline)) inline void setRepairCountsBody(
    uint8_t* __restrict orientation, const uint8_t* __restrict fresh,
    const uint8_t* __restrict strength, const uint8_t* __restrict nearSingular,
    const int32_t* __restrict counts, uint8_t* __restrict density, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t o = static_cast<uint8_t>((orientation[i] & kMaskBit) | fresh[i]);
    orientation[i] = o;
    const bool counted = ((o & kMaskBit) == 0) & (nearSingular[i] == 0);
    const int32_t all = counts[strength[i]];  // read for every pixel: no branch
    const uint8_t passes = static_cast<uint8_t>(all & -static_cast<int32_t>(counted));
    density[i] = static_cast<uint8_t>((density[i] & static_cast<uint8_t>(~kCountBits)) | passes);
  }
}

ZEL_KERNEL_FORMS(void, setRepairCounts, setRepairCountsBody,
                 (uint8_t* orientation, const uint8_t* fresh, const uint8_t* strength,
                  const uint8_t* nearSingular, const int32_t* counts, uint8_t* density,
                  size_t count),
                 (orientation, fresh, strength, nearSingular, counts, density, count))

void setRepairCounts(uint8_t* orientation, const uint8_t* fresh, const uint8_t* strength,
                     const uint8_t* nearSingular, const int32_t* counts, uint8_t* density,
                     size_t count) {
  pickKernel(setRepairCountsPlain, setRepairCountsSse2, setRepairCountsAvx2)(
      orientation, fresh, strength, nearSingular, counts, density, count);
}

// Takes one off every non-zero pass count (low 3 bits); whether any count is still non-zero.
// Written without branches so that it vectorises.
__attribute__((always_inline)) inline bool countDownBody(uint8_t* density, size_t count) {
  uint8_t left = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t v = static_cast<uint8_t>(density[i] - ((density[i] & kCountBits) != 0));
    density[i] = v;
    left |= v & kCountBits;
  }
  return left != 0;
}

ZEL_KERNEL_FORMS(bool, countDown, countDownBody, (uint8_t * density, size_t count),
                 (density, count))

bool countDown(uint8_t* density, size_t count) {
  return pickKernel(countDownPlain, countDownSse2, countDownAvx2)(density, count);
}

// Stage 15: smooth the binary image along freshly estimated ridge flow and threshold again.
void repairRidges(Workspace& ws, const ExtractionContext& context, const ExtractionResult& result) {
  const int w = ws.width;
  const int h = ws.height;
  (void)result;
  for (int pass = 0; pass < context.repairACount; ++pass) {
    pixelOrientation(ws.a.data(), w, w, h, context.repairARadius, -1, ws.t1.data(), w, nullptr, 0,
                     ws.colScratch.data());
    orientedSmoothInPlace(ws, ws.t1, nullptr);
  }
  if (context.repairBCount1 + context.repairBCount2 != 0) {
    pixelOrientation(ws.a.data(), w, w, h, context.repairBRadius, -1, ws.t1.data(), w,
                     ws.t2.data(), w, ws.colScratch.data());
    int32_t counts[256];
    for (int s = 0; s < 256; ++s) counts[s] = repairCount(s, context);
    setRepairCounts(ws.m.data(), ws.t1.data(), ws.t2.data(), ws.nearSingular.data(), counts,
                    ws.n.data(), ws.n.pixels.size());
    bool pending = true;
    while (pending) {
      pending = false;
      orientedSmoothInPlace(ws, ws.m, ws.n.data());
      pending = countDown(ws.n.data(), ws.n.pixels.size());
      // One more pass only runs when some count is still non-zero after this decrement.
    }
  }
  if (context.binarizeMethod == 1) thresholdByDensity(ws, context, false);
  else thresholdSingle(ws, context);
}

// Stage 16: 3 x 3 majority; the outermost rows and columns become white. A is binary here, so
// a window sum below 1152 means at least five ridge pixels: counted per column over three rows,
// then across three columns.
void majority(Workspace& ws) {
  const int w = ws.width;
  const int h = ws.height;
  Plane& out = ws.t1;
  std::fill(out.pixels.begin(), out.pixels.end(), 255);
  std::vector<uint8_t> columnCount(w);
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* up = ws.a.row(y - 1);
    const uint8_t* mid = ws.a.row(y);
    const uint8_t* down = ws.a.row(y + 1);
    for (int x = 0; x < w; ++x) {
      columnCount[x] = static_cast<uint8_t>((up[x] == 0) + (mid[x] == 0) + (down[x] == 0));
    }
    uint8_t* o = out.row(y);
    for (int x = 1; x < w - 1; ++x) {
      o[x] = columnCount[x - 1] + columnCount[x] + columnCount[x + 1] >= 5 ? 0 : 255;
    }
  }
  std::swap(ws.a.pixels, out.pixels);
}

}  // namespace

int repairCount(int strength, const ExtractionContext& context) {
  const int level1 = context.repairBLevel1;
  const int level2 = context.repairBLevel2;
  const int step = level1 - level2;
  int rest = std::max(0, std::min(strength, level1) - level2) * context.repairBCount2;
  int q = 0;
  if (step > 0) {
    // q = rest / step rounded half up, as repeated subtraction.
    while (rest >= step / 2 && rest > 0) {
      rest -= step;
      ++q;
    }
  }
  // The count lives in the low 3 bits of the density map.
  return std::clamp(context.repairBCount1 + q, 0, 7);
}

void buildRidgeImage(Workspace& ws, const ExtractionContext& context, ExtractionResult* result) {
  const int w = ws.width;
  const int h = ws.height;
  // Stage 13.
  orientedSmoothInPlace(ws, ws.m, nullptr);
  // Stage 14.
  if (context.binarizeMethod == 1) {
    ridgeDensity(ws, context);
    thresholdByDensity(ws, context, true);
  } else {
    thresholdSingle(ws, context);
  }
  // Stage 15.
  if (context.repairACount + context.repairBCount1 + context.repairBCount2 != 0) {
    repairRidges(ws, context, *result);
  }
  // Stages 16 and 17.
  majority(ws);
  ws.n.pixels = ws.a.pixels;
  pickKernel(whitenMaskedPlain, whitenMaskedSse2, whitenMaskedAvx2)(ws.a.data(), ws.m.data(),
                                                                    ws.a.pixels.size());
  // Stage 18.
  int64_t usable = 0;
  int64_t covered = 0;
  std::vector<uint8_t> columnMin;
  windowHasRidge(ws.n, columnMin, &ws.t2);
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* mrow = ws.m.row(y);
    const uint8_t* ridge = ws.t2.row(y);
    int32_t rowUsable = 0;  // per row in 32 bits, which vectorises better
    int32_t rowCovered = 0;
    for (int x = 1; x < w - 1; ++x) {
      const int open = (mrow[x] & kMaskBit) == 0 ? 1 : 0;
      rowUsable += open;
      rowCovered += open & ridge[x];
    }
    usable += rowUsable;
    covered += rowCovered;
  }
  result->ridgeCoverage = usable == 0 ? 0 : static_cast<uint8_t>(255 * covered / usable);
}

}  // namespace zel::features
