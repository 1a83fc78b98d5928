// SPDX-License-Identifier: LGPL-2.1-or-later
// TraceFile: the trace file, opened for appending and reading as the platform's private
// append-only file (platform/private_append_file.h): only a regular file of the user, never
// through a link, and kept 0600. Several processes may append to one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zel {

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile() { close(); }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Opens `path` and positions at its end; on failure returns false and *error holds the
  // system error code.
  bool open(const std::string& path, int* error);
  bool isOpen() const { return m_file != nullptr; }
  // Bytes before the current position (the file's size after a write).
  uint64_t position();
  // Straight to the file, so a crash loses nothing; the stream itself never buffers a line.
  bool write(std::string_view text);
  void close();

 private:
  std::FILE* m_file = nullptr;
};

}  // namespace zel
