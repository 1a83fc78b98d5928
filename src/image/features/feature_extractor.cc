// SPDX-License-Identifier: LGPL-2.1-or-later
// The extraction entry and stages 1 to 12: normalisation, orientation, singular points, area.
#include "image/features/feature_extractor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/features/block_orientation.h"
#include "image/features/box_filter.h"
#include "image/features/extraction_workspace.h"
#include "image/features/geometry.h"
#include "image/features/kernel_path.h"
#include "image/features/orientation.h"
#include "image/features/singular_points.h"

namespace zel::features {

Workspace::Workspace(int w, int h) { reset(w, h); }

void Workspace::reset(int w, int h) {
  width = w;
  height = h;
  const size_t pixels = static_cast<size_t>(w) * h;
  // Only memory added here is zeroed: every stage writes a buffer in full before reading it,
  // so what an earlier extraction left behind is never seen.
  for (Plane* plane : {&a, &n, &m, &t1, &t2, &t3, &mean1, &mean3, &nearSingular}) {
    plane->width = w;
    plane->height = h;
    plane->pixels.resize(pixels);
  }
  c.width = c.height = 0;
  c.pixels.clear();
  colScratch.resize(static_cast<size_t>(w) * 4);
  count1.resize(pixels);
  count2.resize(pixels);
  quality = 255;
}

void Workspace::markNearSingular(const ExtractionResult& result) {
  std::fill(nearSingular.pixels.begin(), nearSingular.pixels.end(), 0);
  for (int i = 0; i < result.singularCount; ++i) {
    const int px = result.sx[i];
    const int py = result.sy[i];
    for (int y = std::max(0, py - 15); y <= std::min(height - 1, py + 15); ++y) {
      for (int x = std::max(0, px - 15); x <= std::min(width - 1, px + 15); ++x) {
        if ((x - px) * (x - px) + (y - py) * (y - py) < 256) nearSingular.at(x, y) = 1;
      }
    }
  }
}

namespace {

void smooth3x3(Plane& image, Plane& scratch, std::vector<int32_t>& col) {
  boxMean(image.data(), image.width, scratch.data(), scratch.width, image.width, image.height, 1,
          col.data());
  std::swap(image.pixels, scratch.pixels);
}

// value stretched from lo..hi (mean -/+ deviation, clipped to 0..255) to 0..255. The quotient
// (value - lo) x 255 / (hi - lo) comes from one float division of exact operands: its rounding
// stays below 255 x 2^-24, far under the 0.5 / (hi - lo) that (n + 0.5) adds before truncation.
// Clamping it to 0..255 gives 0 from value <= lo (a quotient below 1) and 255 from value >= hi
// (one of at least 255 + 0.5 / (hi - lo)), so the loop has no branches and vectorises.
__attribute__((always_inline)) inline void stretchContrastBody(const uint8_t* values,
                                                              const uint8_t* means,
                                                              const uint8_t* deviations,
                                                              uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int d = deviations[i];
    const int mean = means[i];
    const int lo = std::max(0, mean - d);
    const int hi = std::min(255, mean + d);
    const int value = values[i];
    const int range = std::max(1, hi - lo);  // hi >= lo
    const int stretched = static_cast<int>(
        (static_cast<float>((value - lo) * 255) + 0.5f) / static_cast<float>(range));
    const int clamped = std::min(255, std::max(0, stretched));
    out[i] = static_cast<uint8_t>(hi == lo ? value : clamped);
  }
}

ZEL_KERNEL_FORMS(void, stretchContrast, stretchContrastBody,
                 (const uint8_t* values, const uint8_t* means, const uint8_t* deviations,
                  uint8_t* out, size_t count),
                 (values, means, deviations, out, count))

void stretchContrast(const uint8_t* values, const uint8_t* means, const uint8_t* deviations,
                     uint8_t* out, size_t count) {
  pickKernel(stretchContrastPlain, stretchContrastSse2, stretchContrastAvx2)(
      values, means, deviations, out, count);
}

__attribute__((always_inline)) inline void absoluteDifferenceBody(const uint8_t* __restrict a,
                                                                 const uint8_t* __restrict b,
                                                                 uint8_t* __restrict out,
                                                                 size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(std::abs(a[i] - b[i]));
}

ZEL_KERNEL_FORMS(void, absoluteDifference, absoluteDifferenceBody,
                 (const uint8_t* __restrict a, const uint8_t* __restrict b,
                  uint8_t* __restrict out, size_t count),
                 (a, b, out, count))

// Stage 3: stretch each pixel between local mean -/+ mean absolute deviation.
void normaliseContrast(Workspace& ws, int radius) {
  const int w = ws.width;
  const int h = ws.height;
  pickKernel(absoluteDifferencePlain, absoluteDifferenceSse2, absoluteDifferenceAvx2)(
      ws.a.data(), ws.n.data(), ws.t1.data(), ws.a.pixels.size());
  boxMean(ws.t1.data(), w, ws.t3.data(), w, w, h, radius, ws.colScratch.data());
  stretchContrast(ws.a.data(), ws.n.data(), ws.t3.data(), ws.t2.data(), ws.a.pixels.size());
  std::swap(ws.n.pixels, ws.t2.pixels);
}

void copyBlockMap(const BlockMaps& maps, ExtractionResult* result) {
  result->mapWidth = std::min(maps.width, kMaxMapSide);
  result->mapHeight = std::min(maps.height, kMaxMapSide);
  for (int by = 0; by < result->mapHeight; ++by) {
    for (int bx = 0; bx < result->mapWidth; ++bx) {
      result->map[by * kMaxMapSide + bx] = maps.orientation[by * maps.width + bx];
    }
  }
}

// Stage 9: orientation into M, strength into N.
void orientPixels(Workspace& ws, const ExtractionContext& context) {
  const int r = context.orientRadius1;
  const int side = 2 * r + 1;
  const int32_t limit = side * side * 2 * context.orientLevel;
  pixelOrientation(ws.n.data(), ws.width, ws.width, ws.height, r, limit, ws.m.data(), ws.width,
                   ws.t1.data(), ws.width, ws.colScratch.data());
  std::swap(ws.n.pixels, ws.t1.pixels);
}

__attribute__((always_inline)) inline void belowLevelBody(const uint8_t* __restrict values,
                                                         int level, uint8_t* __restrict out,
                                                         size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = values[i] < level ? 1 : 0;
}

ZEL_KERNEL_FORMS(void, belowLevel, belowLevelBody,
                 (const uint8_t* __restrict values, int level, uint8_t* __restrict out,
                  size_t count),
                 (values, level, out, count))

// Masks the pixels with at most limit counted neighbours away from singular points; the sum
// of the strength of the pixels left usable goes to total, their number is returned. Summed in
// 32 bits per block of 2^16 pixels (at most 2^16 x 255), which vectorises.
__attribute__((always_inline)) inline int64_t maskWeakBody(const uint16_t* __restrict counted,
                                                          const uint8_t* __restrict nearSingular,
                                                          int limit, const uint8_t* __restrict strength,
                                                          uint8_t* __restrict orientation,
                                                          size_t count, int64_t* total) {
  int64_t usable = 0;
  int64_t sum = 0;
  constexpr size_t kBlock = 1 << 16;
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t end = std::min(count, start + kBlock);
    int32_t blockUsable = 0;
    int32_t blockSum = 0;
    for (size_t i = start; i < end; ++i) {
      // Bit arithmetic in place of conditions, so that there is no branch.
      const int weak = (counted[i] <= limit) & (nearSingular[i] == 0);
      const uint8_t o = static_cast<uint8_t>(orientation[i] | (weak << 7));  // the mask bit
      orientation[i] = o;
      const int open = 1 - (o >> 7);
      blockUsable += open;
      blockSum += open * strength[i];
    }
    usable += blockUsable;
    sum += blockSum;
  }
  *total = sum;
  return usable;
}

ZEL_KERNEL_FORMS(int64_t, maskWeak, maskWeakBody,
                 (const uint16_t* __restrict counted, const uint8_t* __restrict nearSingular,
                  int limit, const uint8_t* __restrict strength, uint8_t* __restrict orientation,
                  size_t count, int64_t* total),
                 (counted, nearSingular, limit, strength, orientation, count, total))

// Stage 11: mask pixels with too few clearly oriented neighbours; mean strength of the rest.
void maskAndQuality(Workspace& ws, const ExtractionContext& context) {
  const int w = ws.width;
  const int h = ws.height;
  const size_t pixels = ws.n.pixels.size();
  pickKernel(belowLevelPlain, belowLevelSse2, belowLevelAvx2)(ws.n.data(), context.areaLevel,
                                                              ws.t1.data(), pixels);
  const int side = 2 * context.areaRadius + 1;
  const int limit = side * side / 2;
  boxSum16(ws.t1.data(), w, ws.count1.data(), w, w, h, context.areaRadius, ws.colScratch.data());
  int64_t total = 0;
  const int64_t count = pickKernel(maskWeakPlain, maskWeakSse2, maskWeakAvx2)(
      ws.count1.data(), ws.nearSingular.data(), limit, ws.n.data(), ws.m.data(), pixels, &total);
  ws.quality = count == 0 ? 255 : static_cast<int>(total / count);
}

// Stage 12 (off by default).
void adjustMask(Workspace& ws, const ExtractionContext& context) {
  const int w = ws.width;
  const int h = ws.height;
  if (context.maskWiden != 0) {
    for (size_t i = 0; i < ws.m.pixels.size(); ++i) ws.t1.pixels[i] = (ws.m.pixels[i] & kMaskBit) ? 1 : 0;
    boxSum16(ws.t1.data(), w, ws.count1.data(), w, w, h, 5, ws.colScratch.data());
    for (size_t i = 0; i < ws.m.pixels.size(); ++i) {
      if (ws.count1[i] > 0) ws.m.pixels[i] |= kMaskBit;
    }
  }
  if (context.maskHoleFill != 0) {
    // Masked regions not reachable from the border through masked pixels become usable.
    std::vector<int32_t> stack;
    std::fill(ws.t1.pixels.begin(), ws.t1.pixels.end(), 0);
    auto push = [&](int x, int y) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if ((ws.m.pixels[i] & kMaskBit) && ws.t1.pixels[i] == 0) {
        ws.t1.pixels[i] = 1;
        stack.push_back(static_cast<int32_t>(i));
      }
    };
    for (int x = 0; x < w; ++x) {
      push(x, 0);
      push(x, h - 1);
    }
    for (int y = 0; y < h; ++y) {
      push(0, y);
      push(w - 1, y);
    }
    while (!stack.empty()) {
      const int32_t i = stack.back();
      stack.pop_back();
      const int x = i % w;
      const int y = i / w;
      if (x > 0) push(x - 1, y);
      if (x < w - 1) push(x + 1, y);
      if (y > 0) push(x, y - 1);
      if (y < h - 1) push(x, y + 1);
    }
    for (size_t i = 0; i < ws.m.pixels.size(); ++i) {
      if ((ws.m.pixels[i] & kMaskBit) && ws.t1.pixels[i] == 0) ws.m.pixels[i] &= 0x7F;
    }
  }
}

}  // namespace

int32_t extract(int width, int height, uint8_t* const* rows, ExtractionResult* result,
                const ExtractionContext& context, ExtractionExtras* extras) {
  if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide ||
      rows == nullptr || result == nullptr) {
    return 0;
  }
  std::memset(result, 0, sizeof(*result));
  // Each thread keeps its workspace for prints up to kKeptPixels, so that repeated extractions
  // reuse memory instead of faulting in and clearing fresh pages each time.
  constexpr size_t kKeptPixels = 640 * 640;
  thread_local Workspace kept;
  Workspace fresh;
  const bool keep = static_cast<size_t>(width) * height <= kKeptPixels;
  Workspace& ws = keep ? kept : fresh;
  ws.reset(width, height);
  for (int y = 0; y < height; ++y) std::memcpy(ws.a.row(y), rows[y], width);

  // Stages 1 and 2.
  if (context.keepInputCopy != 0) ws.c = ws.a;
  smooth3x3(ws.a, ws.t1, ws.colScratch);
  if (context.extraSmoothing != 0) smooth3x3(ws.a, ws.t1, ws.colScratch);
  boxMean(ws.a.data(), width, ws.n.data(), width, width, height, context.meanRadius,
          ws.colScratch.data());
  // Stages 3 and 4.
  normaliseContrast(ws, context.normRadius);
  smooth3x3(ws.n, ws.t1, ws.colScratch);
  smooth3x3(ws.n, ws.t1, ws.colScratch);
  if (context.extraSmoothing != 0) smooth3x3(ws.n, ws.t1, ws.colScratch);

  // Stages 5 to 8.
  BlockMaps blocks;
  computeBlockMaps(ws.n, context, &blocks);
  copyBlockMap(blocks, result);
  BlockCandidate candidates[kMaxSingularPoints];
  const int candidateCount = findBlockCandidates(blocks, candidates, kMaxSingularPoints);

  // Stages 9 to 12.
  orientPixels(ws, context);
  locateSingularPoints(ws.m, candidates, candidateCount, result);
  ws.markNearSingular(*result);
  maskAndQuality(ws, context);
  adjustMask(ws, context);

  // Stages 13 to 24.
  buildRidgeImage(ws, context, result);
  thin(ws.n, context.thinIterations);
  joinGaps(ws.n, ws.m);
  cleanJunctions(ws.n, ws.m);
  detectMinutiae(ws.m, ws.n, result);
  filterMinutiae(ws, context, result);
  compactMinutiae(result);

  for (int y = 0; y < height; ++y) std::memcpy(rows[y], ws.a.row(y), width);
  if (extras != nullptr) {
    extras->quality = ws.quality;
    extras->orientation = std::move(ws.m.pixels);
  }
  if (context.returnQuality != 0) return ws.quality;
  return ws.quality < context.qualityLimit ? 1 : 0;
}

}  // namespace zel::features
