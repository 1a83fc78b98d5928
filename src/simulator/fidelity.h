// SPDX-License-Identifier: LGPL-2.1-or-later
// How closely a reconstructed swipe matches the simulator's ground truth.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/swipe_simulator.h"

namespace zel {
class SensorData;
}

namespace zel::sim {

struct Fidelity {
  double ncc = 0;       // over the truth's finger area, at the best shift
  double blockNcc = 0;  // mean NCC of 24 x 24 blocks at least 80 % finger, same shift
  int shift = 0;        // output row r + shift matches truth row r
  int columnShift = 0;  // output column x + columnShift matches truth column x
  int blocks = 0;      // blocks averaged
  int flatBlocks = 0;  // such blocks left out because either image is flat there
};

// An image of bytes (0 = black); the truth carries its finger mask (1 inside).
struct FidelityImage {
  const uint8_t* pixels = nullptr;
  int rows = 0;
  int columns = 0;
  const uint8_t* mask = nullptr;
};
// Shifts tried, both ends included. A shift whose overlap holds less than a quarter of the
// truth's finger is not a match.
struct FidelitySearch {
  int rowFrom = 0, rowTo = 0;
  int columnFrom = 0, columnTo = 0;
};
Fidelity measureFidelity(const FidelityImage& output, const FidelityImage& truth, const FidelitySearch& search);

// output: rows x 240 bytes, 0 = black (ridge). Shifts are tried in -maxShift ... maxShift.
Fidelity measureFidelity(const uint8_t* output, int rows, const GroundTruth& truth, int maxShift = 5);

// The processed image channel as bytes (0 = black), undoing the channel's grey mapping.
std::vector<uint8_t> processedImageBytes(const SensorData& sd);

}  // namespace zel::sim
