// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/status.h"

namespace zel::platform {

// Returns string literals, which live as long as the program and must not be freed. The switch has
// no default, so compilers can warn when a new enumerator lacks a case.
const char* statusName(Status status) noexcept {
  switch (status) {
    case Status::ok: return "ok";
    case Status::notFound: return "notFound";
    case Status::accessDenied: return "accessDenied";
    case Status::untrusted: return "untrusted";
    case Status::wrongKind: return "wrongKind";
    case Status::invalidArgument: return "invalidArgument";
    case Status::sizeMismatch: return "sizeMismatch";
    case Status::moreData: return "moreData";
    case Status::limitExceeded: return "limitExceeded";
    case Status::corrupt: return "corrupt";
    case Status::noMemory: return "noMemory";
    case Status::unsupported: return "unsupported";
    case Status::failed: return "failed";
  }
  // Reached by a cast integer such as 13, one past failed (12).
  return "unknown";
}

}  // namespace zel::platform
