// SPDX-License-Identifier: LGPL-2.1-or-later
// Block orientation, weak blocks and the block-level Poincare test.
#include "image/features/block_orientation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/features/geometry.h"
#include "image/features/orientation.h"

// The 16-lane helpers are always inlined; the ABI of passing 32-byte vectors between
// functions, which GCC notes when AVX is off, never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zel::features {

namespace {

// Measures the ridge direction of each 16 x 16 block and finds the blocks around which that
// direction turns, the candidates for cores and deltas. computeBlockMaps sums grey differences in
// four directions, averages them over neighbouring blocks, gets orientation and strength from
// estimateOrientation and then invalidates blocks in weak surroundings. findBlockCandidates works
// on the finished orientation map and compares the turning that ringIndex reports for two rings
// around a block.
typedef uint8_t V16b __attribute__((vector_size(16)));
typedef uint16_t V16w __attribute__((vector_size(32)));

__attribute__((always_inline)) inline V16b load16(const uint8_t* p) {
  V16b v;
  // memcpy permits any address; loads such as mid + x - 1 are not aligned to 16 bytes.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Unsigned lanes wrap below zero: 10 - 13 would give 253. Each lane therefore takes the order that
// yields 3.
__attribute__((always_inline)) inline V16b absDiff(V16b a, V16b b) { return a > b ? a - b : b - a; }

__attribute__((always_inline)) inline V16w widen(V16b v) {
  return __builtin_convertvector(v, V16w);
}

}  // namespace

void computeBlockMaps(const Plane& grey, const ExtractionContext& context, BlockMaps* maps) {
  const int w = grey.width;
  const int h = grey.height;
  const int bw = w / kBlockSide;
  const int bh = h / kBlockSide;
  maps->width = bw;
  maps->height = bh;
  maps->orientation.assign(static_cast<size_t>(bw) * bh, kNoOrientation);
  maps->strength.assign(static_cast<size_t>(bw) * bh, 255);
  if (bw == 0 || bh == 0) return;

  std::vector<int32_t> sums(static_cast<size_t>(bw) * bh * 4, 0);
  // Blocks whose pixels and both neighbour columns lie inside the image take 16 pixels at a
  // time, adding up in 16-bit lanes over the block's rows (at most 16 x 510); the first block
  // and one touching the right edge go pixel by pixel.
  const int xEnd = std::min(w - 1, bw * kBlockSide);
  // Vector blocks are numbers 1 to vectorBlocks. (w - 1) / 16 leaves out a last block whose right
  // neighbour column would lie outside: w = 64 gives min(4, 3) - 1 = 2, so block 3 goes pixel by
  // pixel, while w = 65 gives 3.
  const int vectorBlocks = std::max(0, std::min(bw, (w - 1) / kBlockSide) - 1);
  std::vector<V16w> lanes(static_cast<size_t>(vectorBlocks) * 4);
  for (int y = 1; y < std::min(h - 1, bh * kBlockSide); ++y) {
    const uint8_t* up = grey.row(y - 1);
    const uint8_t* mid = grey.row(y);
    const uint8_t* down = grey.row(y + 1);
    int32_t* blockRow = sums.data() + static_cast<size_t>(y / kBlockSide) * bw * 4;
    auto pixel = [&](int x) {
      const int p = mid[x];
      int32_t* s = blockRow + (x / kBlockSide) * 4;
      s[0] += std::abs(p - mid[x - 1]) + std::abs(p - mid[x + 1]);
      s[1] += std::abs(p - up[x]) + std::abs(p - down[x]);
      s[2] += std::abs(p - up[x - 1]) + std::abs(p - down[x + 1]);
      s[3] += std::abs(p - up[x + 1]) + std::abs(p - down[x - 1]);
    };
    for (int x = 1; x < std::min(xEnd, kBlockSide); ++x) pixel(x);
    for (int b = 0; b < vectorBlocks; ++b) {
      const int x = (b + 1) * kBlockSide;
      const V16b p = load16(mid + x);
      V16w* acc = lanes.data() + static_cast<size_t>(b) * 4;
      acc[0] += widen(absDiff(p, load16(mid + x - 1))) + widen(absDiff(p, load16(mid + x + 1)));
      acc[1] += widen(absDiff(p, load16(up + x))) + widen(absDiff(p, load16(down + x)));
      acc[2] += widen(absDiff(p, load16(up + x - 1))) + widen(absDiff(p, load16(down + x + 1)));
      acc[3] += widen(absDiff(p, load16(up + x + 1))) + widen(absDiff(p, load16(down + x - 1)));
    }
    for (int x = std::max(kBlockSide, (vectorBlocks + 1) * kBlockSide); x < xEnd; ++x) pixel(x);
    // The lanes must be emptied before y enters the next block row, or their sums would be
    // credited to the wrong blocks. The second test catches a block row cut short by the border:
    // with h = 32 the last y is 30, never 31.
    if (y % kBlockSide == kBlockSide - 1 || y + 1 == std::min(h - 1, bh * kBlockSide)) {
      for (int b = 0; b < vectorBlocks; ++b) {
        for (int c = 0; c < 4; ++c) {
          V16w& acc = lanes[static_cast<size_t>(b) * 4 + c];
          int32_t total = 0;
          for (int l = 0; l < 16; ++l) total += acc[l];
          blockRow[(b + 1) * 4 + c] += total;
          acc = V16w{};
        }
      }
    }
  }

  // A full block adds two differences for each of its 256 pixels, 512 in all, so the level
  // compares with the mean difference per pixel pair.
  const int contrastLimit = context.blockContrastLevel * 512;
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      int64_t total[4] = {0, 0, 0, 0};
      int blocks = 0;
      for (int ny = std::max(0, by - 1); ny <= std::min(bh - 1, by + 1); ++ny) {
        for (int nx = std::max(0, bx - 1); nx <= std::min(bw - 1, bx + 1); ++nx) {
          const int32_t* s = sums.data() + (static_cast<size_t>(ny) * bw + nx) * 4;
          for (int c = 0; c < 4; ++c) total[c] += s[c];
          // Counted because the neighbourhood shrinks at the border: 9 blocks inside the map, but
          // 4 in the corner of a larger one. Dividing by the count keeps the averages comparable.
          ++blocks;
        }
      }
      const int hv = static_cast<int>(total[0] / blocks);
      const int vv = static_cast<int>(total[1] / blocks);
      // Diagonal neighbours are about 1.41 times as far apart as side neighbours, and 71/100 is
      // close to the inverse. Multiplying first saves precision: a total of 900 over 9 blocks
      // gives 71.
      const int d1 = static_cast<int>(total[2] * 71 / (100 * blocks));
      const int d2 = static_cast<int>(total[3] * 71 / (100 * blocks));
      OrientationStrength os = estimateOrientation(hv, vv, d1, d2);
      // A lower strength means a clearer block, so a flat one gets 255, the largest value a byte
      // holds. Its orientation is still stored.
      if (std::max(std::max(hv, vv), std::max(d1, d2)) <= contrastLimit) os.strength = 255;
      maps->orientation[by * bw + bx] = static_cast<uint8_t>(os.orientation);
      maps->strength[by * bw + bx] = static_cast<uint8_t>(os.strength);
    }
  }

  // A block is kept only when most of its neighbourhood is clearly oriented.
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      int strong = 0;
      for (int ny = std::max(0, by - 1); ny <= std::min(bh - 1, by + 1); ++ny) {
        for (int nx = std::max(0, bx - 1); nx <= std::min(bw - 1, bx + 1); ++nx) {
          if (maps->strength[ny * bw + nx] < context.weakBlockLevel) ++strong;
        }
      }
      // The limit of 5 counts the block itself and is not reduced at the border: a corner block
      // sees at most 4 blocks and is always invalidated, an edge block needs 5 of 6. Only
      // orientation changes here, so the strengths counted for later blocks are unaffected.
      if (strong < 5) maps->orientation[by * bw + bx] = kInvalidBlock;
    }
  }
}

// Each orientation o stands for two opposite directions, o and o + 120, on a circle of 240. Every
// step takes the one closer to the previous direction and adds the signed turn. The ring 0, 30,
// 60, 90 starts from 90, is lifted to 120, 150, 180, 210 and turns by 4 x 30 = 120, index 1. count
// must be at least 1.
int ringIndex(const int* orientations, int count) noexcept {
  int previous = orientations[count - 1];
  int total = 0;
  for (int i = 0; i < count; ++i) {
    const int o = orientations[i];
    const int near0 = foldDirection(o, previous);
    const int near1 = foldDirection(o + 120, previous);
    if (near0 == near1) return 0;
    const int lifted = near0 < near1 ? o : o + 120;
    // Brings the step to the short way round: from 230 to 5 is -225, which becomes +15.
    int step = lifted - previous;
    while (step > 120) step -= 240;
    while (step < -120) step += 240;
    total += step;
    previous = lifted;
  }
  // The walk ends on the orientation it started from or its opposite, so total is a whole multiple
  // of 120.
  return total / 120;
}

int findBlockCandidates(const BlockMaps& maps, BlockCandidate* out, int max) {
  // Both tables run round the block in the same sense. Reversing one would flip the sign of its
  // index and make the two rings disagree.
  static constexpr int kInner[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0},
                                       {1, 1},   {0, 1},  {-1, 1}, {-1, 0}};
  static constexpr int kOuter[12][2] = {{-1, -2}, {0, -2}, {1, -2}, {2, -1}, {2, 0},  {2, 1},
                                        {1, 2},   {0, 2},  {-1, 2}, {-2, 1}, {-2, 0}, {-2, -1}};
  const int bw = maps.width;
  int found = 0;
  auto valid = [&](int bx, int by, int* value) {
    const int o = maps.orientation[by * bw + bx];
    // Blocks without orientation cannot take part in an index either.
    if (o >= 120) return false;
    *value = o;
    return true;
  };
  // The margin of two blocks keeps the outer ring inside the map; maps under 5 blocks in either
  // direction give no candidates.
  for (int by = 2; by < maps.height - 2; ++by) {
    for (int bx = 2; bx < bw - 2; ++bx) {
      int inner[8];
      int outer[12];
      bool ok = true;
      for (int i = 0; i < 8 && ok; ++i) ok = valid(bx + kInner[i][0], by + kInner[i][1], &inner[i]);
      for (int i = 0; i < 12 && ok; ++i) ok = valid(bx + kOuter[i][0], by + kOuter[i][1], &outer[i]);
      if (!ok) continue;
      const int innerIndex = ringIndex(inner, 8);
      const int outerIndex = ringIndex(outer, 12);
      // Passes equal indices and different ones of the same sign. A pair such as 1 and 0 or 1 and
      // -1 is dropped; two zeros get through and fall to the next test.
      if (innerIndex != outerIndex && innerIndex * outerIndex < 1) continue;
      if (outerIndex == 0) continue;
      if (found < max) out[found++] = {bx, by, outerIndex};
    }
  }
  return found;
}

}  // namespace zel::features
