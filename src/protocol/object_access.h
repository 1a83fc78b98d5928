// SPDX-License-Identifier: LGPL-2.1-or-later
// How a wrapper gets its named object: the service creates what it serves (create-or-open, it
// is the first and owning process); the library only opens those, with the platform's owner
// check, so a missing or foreign object is refused instead of silently made by the client.
#pragma once

namespace zel {

enum class ObjectAccess {
  createOrOpen,  // objects this process serves or keeps private
  openOnly,      // objects served by zelFPService: must exist and be owned by the service
};

}  // namespace zel
