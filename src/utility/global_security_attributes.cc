#include "utility/global_security_attributes.h"

namespace zel {

VGlobalSecurityAttributes* gpGlobalSecurityAttributes = nullptr;

}  // namespace zel
