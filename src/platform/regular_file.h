// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a file for reading only when it is a regular file: a FIFO, device or directory at
// the path is refused without blocking or reading, as a raw capture file that could be fed for
// ever or never must be.
#pragma once

#include <cstdio>
#include <string>

namespace zel::platform {

// Opens `path` for reading (close-on-exec) and returns the stream, or null with *error (if
// given) set to the system error; anything but a regular file (a link is followed) gives
// EINVAL. The check is made on the opened descriptor, so the path cannot be swapped between
// check and open.
std::FILE* openRegularFile(const std::string& path, int* error = nullptr) noexcept;

}  // namespace zel::platform
