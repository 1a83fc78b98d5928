// SPDX-License-Identifier: LGPL-2.1-or-later
// A plausible 500-dpi grey fingerprint from a seed, for machines without real prints.
//
// Orientation from core and delta positions (zero-pole model), ridges grown from noise by
// iterated oriented Gabor filtering at a period of about 9 pixels, a finger-shaped mask with
// the tip at the top, contrast falling towards the finger's edge, mild noise.
#pragma once

#include <cstdint>

#include "image/pgm_file.h"

namespace zel::sim {

enum class PrintClass { Loop, Whorl, Arch, Any };

struct SynthesisOptions {
  uint32_t seed = 1;
  int width = 320;
  int height = 440;
  double ridgePeriod = 9.0;  // pixels
  int iterations = 12;
  PrintClass printClass = PrintClass::Any;  // Any: chosen by the seed
  double noise = 6.0;        // grey levels
};

GrayPicture synthesiseFingerprint(const SynthesisOptions& options);

}  // namespace zel::sim
