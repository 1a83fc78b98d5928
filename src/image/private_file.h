// Creating files that hold fingerprint data: owner-only, never through a symbolic link.
#pragma once

#include <cstdio>
#include <string>

namespace zel {

// Creates path for writing with mode 0600 and returns the open stream (close-on-exec), or
// null. An existing regular file is replaced; a symbolic link or anything that is not a
// regular file is refused and left alone, and so is a folder given as a symbolic link. *why (if given) tells the reason of a failure.
std::FILE* createPrivateFile(const std::string& path, std::string* why = nullptr);

}  // namespace zel
