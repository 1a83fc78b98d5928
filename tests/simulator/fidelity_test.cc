// SPDX-License-Identifier: LGPL-2.1-or-later
// Block NCC: 24 x 24 blocks on a grid from the top-left of the aligned overlap, counted when at
// least 80 % of the block is finger in the truth's mask.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "simulator/fidelity.h"

namespace zel {
namespace {

constexpr int kColumns = sim::kImageColumns;  // ten blocks across

sim::GroundTruth texturedTruth(int rows) {
  sim::GroundTruth t;
  t.expectedRows = rows;
  t.image.resize(static_cast<size_t>(rows) * kColumns);
  t.mask.assign(t.image.size(), 1);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < kColumns; ++x)
      t.image[static_cast<size_t>(r) * kColumns + x] =
          static_cast<uint8_t>(128 + 100 * std::sin(0.7 * x + 0.4 * r) * std::cos(0.23 * r));
  return t;
}

// Marks `outside` pixels of the block at (blockRow, blockColumn) as not finger.
void takeFromBlock(sim::GroundTruth* t, int firstRow, int blockColumn, int outside) {
  for (int i = 0; i < outside; ++i) {
    const int r = firstRow + i / 24;
    const int x = blockColumn * 24 + i % 24;
    t->mask[static_cast<size_t>(r) * kColumns + x] = 0;
  }
}

TEST(Fidelity, BlocksCountFromEightyPercentFinger) {
  sim::GroundTruth t = texturedTruth(48);
  takeFromBlock(&t, 0, 0, 576 - 461);  // 461 of 576 finger: 80.03 %, counted
  takeFromBlock(&t, 0, 1, 576 - 460);  // 460 of 576: 79.9 %, left out
  const sim::Fidelity f = sim::measureFidelity(t.image.data(), 48, t);
  EXPECT_EQ(f.blocks, 19);
  EXPECT_EQ(f.flatBlocks, 0);
  EXPECT_NEAR(f.blockNcc, 1.0, 1e-9);
}

TEST(Fidelity, BlockGridStartsAtTheAlignedOverlap) {
  // The output lacks the truth's first three rows: truth row r is output row r - 3.
  const sim::GroundTruth t = texturedTruth(51);
  const std::vector<uint8_t> output(t.image.begin() + 3 * kColumns, t.image.end());
  const sim::Fidelity f = sim::measureFidelity(output.data(), 48, t);
  EXPECT_EQ(f.shift, -3);
  EXPECT_NEAR(f.ncc, 1.0, 1e-9);
  // Truth rows 3 ... 50 overlap: two full block rows from row 3.
  EXPECT_EQ(f.blocks, 20);
  EXPECT_NEAR(f.blockNcc, 1.0, 1e-9);
}

TEST(Fidelity, BlocksFlatInEitherImageAreLeftOut) {
  sim::GroundTruth t = texturedTruth(48);
  std::vector<uint8_t> output = t.image;
  for (int r = 0; r < 24; ++r)
    for (int x = 0; x < 24; ++x) output[static_cast<size_t>(r) * kColumns + x] = 200;  // output flat
  for (int r = 24; r < 48; ++r)
    for (int x = 24; x < 48; ++x) t.image[static_cast<size_t>(r) * kColumns + x] = 90;  // truth flat
  const sim::Fidelity f = sim::measureFidelity(output.data(), 48, t);
  EXPECT_EQ(f.blocks, 18);
  EXPECT_EQ(f.flatBlocks, 2);
  EXPECT_NEAR(f.blockNcc, 1.0, 1e-9);
}

}  // namespace
}  // namespace zel
