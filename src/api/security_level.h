// SPDX-License-Identifier: LGPL-2.1-or-later
// The process's security level (1 to 3), which picks the anti-spoof parameter set of flex
// captures. It starts as the machine setting "SecurityLevel" (1 when missing or out of range),
// read on first use after the library is loaded or the level is reloaded; zelSetSecurityLevel
// changes it for the process only.
#pragma once

#include <cstdint>

namespace zel {

uint32_t securityLevel() noexcept;
void setSecurityLevel(uint32_t level) noexcept;
// Forgets the level so that the next use reads the setting again (initialisation calls it).
void reloadSecurityLevel() noexcept;

}  // namespace zel
