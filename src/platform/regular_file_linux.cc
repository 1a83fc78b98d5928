// SPDX-License-Identifier: LGPL-2.1-or-later
// Regular files for reading, Linux backend (see regular_file.h).
#include "platform/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/sys_linux.h"

namespace zel::platform {

std::FILE* openRegularFile(const std::string& path, int* error) noexcept {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = sys::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  auto fail = [&](int err) -> std::FILE* {
    *error = err;
    sys::close(fd);
    return nullptr;
  };
  struct stat st;
  if (sys::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (sys::clearStatusFlags(fd, O_NONBLOCK) != 0) return fail(errno);
  std::FILE* file = sys::fdopen(fd, "r");
  if (file == nullptr) return fail(errno);
  return file;
}

}  // namespace zel::platform
