// SPDX-License-Identifier: LGPL-2.1-or-later
// VGlobalSecurityAttributes: the access every named object of the library is made with.
//
// Named objects are readable and writable by their owner and the configured object group
// only, never by everyone, and no handle is ever inherited by a program the application
// starts. The platform layer applies exactly this to every object it creates; this record
// states it in one place, and creation code asserts that it is in force.
#pragma once

#include <cstdint>

namespace zel {

class VGlobalSecurityAttributes {
 public:
  enum class Access : uint32_t { ownerAndGroup = 1 };

  VGlobalSecurityAttributes() = default;

  Access access() const { return m_access; }
  bool inheritHandle() const { return m_inheritHandle; }
  bool grantsEveryone() const { return false; }

 private:
  Access m_access = Access::ownerAndGroup;
  bool m_inheritHandle = false;
};

// The process-wide instance: made when the library is loaded, freed when it is unloaded.
// Null outside that window.
extern VGlobalSecurityAttributes* gpGlobalSecurityAttributes;

}  // namespace zel
