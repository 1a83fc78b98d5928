// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading and writing pictures as PNG, for tools, tests and benchmarks: grey prints in (any
// PNG turned to 8-bit grey), grey or colour pictures out, each with its resolution. A library
// of its own (zel_png), so that only its users link libpng.
#pragma once

#include <cstdint>
#include <string>

#include "image/pgm_file.h"

namespace zel {

// True when the file starts with the PNG signature.
bool isPngFile(const std::string& path);

// Reads a PNG as 8-bit grey: colour is turned to grey, 16-bit cut to 8 bits, transparency
// dropped; a side above kPgmMaxSide is refused. *dpi (if given) receives the horizontal
// resolution the file states and is left alone when it states none. False with a one-line
// reason in *error on any malformed or unreadable input.
bool readPng(const std::string& path, GrayPicture* picture, double* dpi, std::string* error);

// Writes width x height pixels of channels bytes each (1: grey, 3: RGB), row-major with the
// top row first, as an 8-bit PNG; a resolution of 0 writes no pHYs chunk. False with a reason
// in *error.
bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              int channels, uint32_t dpiX, uint32_t dpiY, std::string* error);

}  // namespace zel
