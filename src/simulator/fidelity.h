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
  int blocks = 0;      // blocks averaged
  int flatBlocks = 0;  // such blocks left out because either image is flat there
};

// output: rows x 240 bytes, 0 = black (ridge). Shifts are tried in -maxShift ... maxShift.
Fidelity measureFidelity(const uint8_t* output, int rows, const GroundTruth& truth, int maxShift = 5);

// The processed image channel as bytes (0 = black), undoing the channel's grey mapping.
std::vector<uint8_t> processedImageBytes(const SensorData& sd);

}  // namespace zel::sim
