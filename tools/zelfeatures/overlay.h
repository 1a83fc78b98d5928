// SPDX-License-Identifier: LGPL-2.1-or-later
// A colour picture of a fingerprint with its minutiae and singular points drawn on it.
#pragma once

#include <cstdint>
#include <vector>

#include "image/pgm_file.h"
#include "picture_io.h"

namespace zel::tools {

struct Marker {
  int x;
  int y;
  int direction;  // 0..239, units of 1.5 degrees clockwise from the x axis (y points down)
  enum Kind { Ending, Bifurcation, Core, Delta } kind;
};

// The grey picture in colour, the unusable area (usable[i] == 0; empty = all usable) tinted
// blue, endings as red circles and bifurcations as green squares with a stroke along their
// direction, cores as magenta and deltas as yellow triangles with theirs.
ColourPicture drawOverlay(const GrayPicture& grey, const std::vector<uint8_t>& usable,
                          const std::vector<Marker>& markers);

}  // namespace zel::tools
