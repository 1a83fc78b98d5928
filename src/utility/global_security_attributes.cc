// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/global_security_attributes.h"

namespace zel {

VGlobalSecurityAttributes* gpGlobalSecurityAttributes = nullptr;

}  // namespace zel
