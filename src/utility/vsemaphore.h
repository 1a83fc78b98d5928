// SPDX-License-Identifier: LGPL-2.1-or-later
// VSemaphore: an automatic-reset event created signalled, used as a binary semaphore: one
// holder at a time, and any thread may release it.
#pragma once

#include "utility/vsynchro.h"

namespace zel {

class VSemaphore : public VSynchro {
 public:
  explicit VSemaphore(const char* prefix = nullptr, const char* name = nullptr, bool global = false,
                      VOpenMode mode = VOpenMode::createOrOpen);
  using VSynchro::acquire;
  bool release() override;
};

}  // namespace zel
