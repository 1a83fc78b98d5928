// SPDX-License-Identifier: LGPL-2.1-or-later
// Private append-only files of the Linux backend (see private_append_file.h).
#include "platform/private_append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys_linux.h"

namespace zel::platform {

std::FILE* openPrivateAppendFile(const std::string& path, int* error) noexcept {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  if (path.empty()) {
    *error = ENOENT;
    return nullptr;
  }
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
  const int fd = sys::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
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
  // The checks look at the open descriptor, not the path, so an entry swapped in after the open
  // cannot change what was checked.
  if (sys::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_uid != sys::geteuid()) return fail(EPERM);
  // The owner is settled before the mode is touched. The mask 07777 takes in setuid, setgid and
  // sticky: 0644 or 04600 is reset, 0600 costs no call.
  if ((st.st_mode & 07777) != 0600 && sys::fchmod(fd, 0600) != 0) return fail(errno);
  if (sys::clearStatusFlags(fd, O_NONBLOCK) != 0) return fail(errno);
  // From here the stream owns fd and fclose closes it; when fdopen fails fd is still ours, so fail
  // closes it.
  std::FILE* file = sys::fdopen(fd, "a+");
  if (file == nullptr) return fail(errno);
  return file;
}

bool appendToPrivateFile(std::FILE* file, const void* data, size_t size) noexcept {
  if (file == nullptr) return false;
  return sys::writeAll(fileno(file), data, size) == static_cast<ssize_t>(size);
}

int64_t privateFileOffset(std::FILE* file) noexcept {
  if (file == nullptr) return -1;
  // Moving by 0 only reads the descriptor's offset, which O_APPEND sets to the file's end at each
  // write.
  return sys::lseek(fileno(file), 0, SEEK_CUR);
}

}  // namespace zel::platform
