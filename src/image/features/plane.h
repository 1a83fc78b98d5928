// SPDX-License-Identifier: LGPL-2.1-or-later
// A working image of the extraction: width x height bytes, row-major, stride = width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::features {

// Holds one byte per pixel in a single vector, where reset sets the size and the accessors find x,
// y at y * width + x. Code that swaps or assigns pixels directly must keep its length at width *
// height, as the accessors rely on width alone.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  Plane() = default;
  Plane(int w, int h, uint8_t fill = 0) { reset(w, h, fill); }

  void reset(int w, int h, uint8_t fill = 0) {
    width = w;
    height = h;
    // Overwrites every pixel even when the size stays the same, and may reallocate, so pointers
    // taken earlier from data() or row() must be fetched again.
    pixels.assign(static_cast<size_t>(w) * h, fill);
  }
  uint8_t* data() { return pixels.data(); }
  const uint8_t* data() const { return pixels.data(); }
  uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * width; }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width; }
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // The accessors do no such check: with width 5, at(5, 0) reads index 5, which is pixel (0, 1).
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

}  // namespace zel::features
