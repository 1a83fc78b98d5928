// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/trace_file.h"

#include "platform/private_append_file.h"

namespace zel {

// Owns one append stream: open replaces it, write and position use it, and a null m_file means
// closed.
bool TraceFile::open(const std::string& path, int* error) {
  close();
  m_file = platform::openPrivateAppendFile(path, error);
  if (m_file == nullptr) return false;
  std::fseek(m_file, 0, SEEK_END);
  return true;
}

uint64_t TraceFile::position() {
  if (m_file == nullptr) return 0;
  const int64_t at = platform::privateFileOffset(m_file);
  // A failed offset query reads as 0, the same as a closed file.
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

bool TraceFile::write(std::string_view text) {
  if (m_file == nullptr) return false;
  return platform::appendToPrivateFile(m_file, text.data(), text.size());
}

void TraceFile::close() {
  if (m_file == nullptr) return;
  std::fflush(m_file);
  std::fclose(m_file);
  // Makes a second close, such as the destructor's, do nothing.
  m_file = nullptr;
}

}  // namespace zel
