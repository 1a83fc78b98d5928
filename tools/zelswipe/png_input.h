// Grey prints from PNG files, when the tool is built with libpng.
#pragma once

#include <string>

#include "image/pgm_file.h"

namespace zel::tools {

bool pngInputSupported();

// True when the file starts with the PNG signature (anything else is read as PGM).
bool isPngFile(const std::string& path);

// Reads a PNG as 8-bit grey (colour is averaged to grey, 16-bit cut to 8 bits, transparency
// dropped). *dpi receives the file's stated resolution when it has one.
bool readPngPicture(const std::string& path, GrayPicture* picture, double* dpi, std::string* error);

}  // namespace zel::tools
