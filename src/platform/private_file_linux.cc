// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/sys_linux.h"

namespace zel::platform {

std::FILE* createPrivateFile(const std::string& path, int* error) noexcept {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  if (path.empty()) {
    *error = ENOENT;
    return nullptr;
  }
  // Exclusive creation never follows a link at the path; an existing entry is looked at
  // without following it and replaced only when it is a regular file. Two rounds cover an
  // entry that another writer replaces between our look and our create.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // The umask may have taken bits away or the owner's write: the mode is exactly 0600.
      if (sys::fchmod(fd, 0600) != 0) {
        *error = errno;
        sys::close(fd);
        sys::unlink(path.c_str());
        return nullptr;
      }
      std::FILE* file = sys::fdopen(fd, "we");
      if (file == nullptr) {
        *error = errno;
        sys::close(fd);
        sys::unlink(path.c_str());
      }
      return file;
    }
    if (errno != EEXIST) {
      *error = errno;
      return nullptr;
    }
    const int probe = sys::open(path.c_str(), O_PATH | O_NOFOLLOW);
    if (probe < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: create again
      *error = errno;
      return nullptr;
    }
    struct stat st {};
    const int statResult = sys::fstat(probe, &st);
    const int statErrno = errno;
    sys::close(probe);
    if (statResult != 0) {
      *error = statErrno;
      return nullptr;
    }
    if (S_ISLNK(st.st_mode)) {
      *error = ELOOP;
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = EINVAL;
      return nullptr;
    }
    if (sys::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = errno;
      return nullptr;
    }
  }
  *error = EEXIST;
  return nullptr;
}

}  // namespace zel::platform
