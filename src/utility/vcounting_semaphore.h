// SPDX-License-Identifier: LGPL-2.1-or-later
// VCountingSemaphore: a semaphore with an initial and a maximum count; each acquire takes one
// unit, release gives units back.
#pragma once

#include <cstdint>

#include "utility/vsynchro.h"

namespace zel {

class VCountingSemaphore : public VSynchro {
 public:
  VCountingSemaphore(int32_t initialCount, int32_t maximumCount, const char* prefix = nullptr,
                     const char* name = nullptr, bool global = false,
                     VOpenMode mode = VOpenMode::createOrOpen);
  using VSynchro::acquire;
  bool release() override { return release(1); }
  // False (and nothing changes) when the count would pass the maximum.
  bool release(int32_t count);
};

}  // namespace zel
