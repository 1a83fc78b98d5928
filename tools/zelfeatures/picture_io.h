// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading grey pictures (PGM, PNG) and writing colour ones (PPM, PNG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pgm_file.h"

namespace zel::tools {

// A picture of width x height RGB triples, row-major.
struct ColourPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Reads an 8-bit grey picture from a PGM or PNG file (chosen by the file's first bytes). Colour
// PNGs are turned to grey, 16-bit ones cut to 8 bits, transparency dropped. *dpi receives the
// PNG's stated resolution when it has one (else it is left alone).
bool readGreyPicture(const std::string& path, GrayPicture* picture, int* dpi, std::string* error);

// True when the path ends in an extension writeColourPicture writes: .png or .ppm (any case).
bool isColourPictureName(const std::string& path);

// Writes PNG when the path ends in ".png", binary PPM (P6) when it ends in ".ppm"; refuses
// any other name.
bool writeColourPicture(const std::string& path, const ColourPicture& picture, std::string* error);

}  // namespace zel::tools
