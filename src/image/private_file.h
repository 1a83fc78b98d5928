// SPDX-License-Identifier: LGPL-2.1-or-later
// Creating files that hold fingerprint data: owner-only (0600), regular files only, never
// through a symbolic link.
#pragma once

#include <cstdio>
#include <string>

namespace zel {

// Creates path for writing and returns the open stream, or null. An existing regular file
// is replaced; a symbolic link or anything that is not a regular file is refused and left
// alone. *why (if given) tells the reason of a failure.
std::FILE* createPrivateFile(const std::string& path, std::string* why = nullptr);

}  // namespace zel
