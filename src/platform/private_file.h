// SPDX-License-Identifier: LGPL-2.1-or-later
// Files that hold a user's fingerprint data: created owner-only, never through a link.
#pragma once

#include <cstdio>
#include <string>

namespace zel::platform {

// Creates `path` for writing with mode 0600 and returns the open stream (close-on-exec), or
// null with *error (if given) set to the system error. An existing regular file is replaced
// by a new one (a reader of the old file never sees the new content); a symbolic link or any
// other kind of entry at the path is refused (ELOOP / EINVAL) and left alone.
std::FILE* createPrivateFile(const std::string& path, int* error = nullptr) noexcept;

}  // namespace zel::platform
