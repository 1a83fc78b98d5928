// SPDX-License-Identifier: LGPL-2.1-or-later
// File version of an executable, and the version of the running system.
//
// An executable states its version in an ELF note (section ".note.zel.version", owner
// "zelQUARNE", four 16-bit numbers: major, minor, build, revision), placed there with
// ZEL_FILE_VERSION_NOTE. The note lies inside the file, so the code signature covers it.
// Reading never throws and accepts any file: a missing or malformed note gives false.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform {

struct FileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
};

namespace detail {
struct VersionNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[12];  // "zelQUARNE" padded to 4 bytes
  uint16_t version[4];
};
}  // namespace detail

constexpr uint32_t kVersionNoteType = 0x5a560001;

// Reads the version note of the ELF file at `path`.
bool readFileVersion(const std::string& path, FileVersion& out) noexcept;

struct SystemVersion {
  std::string sysname;  // "Linux"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// The running kernel's name and release numbers; false when they cannot be read.
bool querySystemVersion(SystemVersion& out) noexcept;

}  // namespace zel::platform

// Put once into one source file of an executable or library.
#define ZEL_FILE_VERSION_NOTE(maj, min, bld, rev)                                     \
  extern "C" __attribute__((section(".note.zel.version"), used, aligned(4)))          \
  const ::zel::platform::detail::VersionNote zelFileVersionNote = {                   \
      10, 8, ::zel::platform::kVersionNoteType, "zelQUARNE", {(maj), (min), (bld), (rev)}}
