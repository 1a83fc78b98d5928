// SPDX-License-Identifier: LGPL-2.1-or-later
// Files that keep growing with a user's private data (trace files): opened for appending,
// owner-only, never through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zel::platform {

// Opens `path` for reading and appending ("a+"), creating it when missing, and returns the
// stream (close-on-exec), or null with *error (if given) set to the system error. The file is
// opened with O_NOFOLLOW: a symbolic link at the path gives ELOOP and is left alone; anything
// but a regular file gives EINVAL. A file of the current user is made exactly 0600 (a new
// one, and an old one that others could read); a file of another account gives EPERM.
std::FILE* openPrivateAppendFile(const std::string& path, int* error = nullptr) noexcept;

// Appends size bytes to such a stream with one system call (more only if the kernel takes a
// part), past the stream's buffer, which must hold nothing unwritten: a line costs no copy and
// no flush, and lines of several processes land whole. False on failure.
bool appendToPrivateFile(std::FILE* file, const void* data, size_t size) noexcept;
// The stream's file offset as its last append left it (the file's end then, with what other
// processes appended before), or -1.
int64_t privateFileOffset(std::FILE* file) noexcept;

}  // namespace zel::platform
