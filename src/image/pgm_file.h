// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading and writing 8-bit grey pictures as binary PGM (P5), for tools, tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

// A plain 8-bit grey picture: row-major, width bytes per row, 0 = black.
struct GrayPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Largest side accepted on read, so a malformed header cannot ask for gigabytes.
constexpr int kPgmMaxSide = 16384;

// Reads a P5 file with maxval 1..255 (values are rescaled to 0..255 when maxval < 255).
// Returns false with a one-line reason in *error on any malformed or unreadable input.
bool readPgm(const std::string& path, GrayPicture* picture, std::string* error);
bool parsePgm(const uint8_t* data, size_t size, GrayPicture* picture, std::string* error);

// Writes a P5 file with maxval 255. Returns false with a reason in *error.
bool writePgm(const std::string& path, const GrayPicture& picture, std::string* error);

}  // namespace zel
