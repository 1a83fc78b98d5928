#include "utility/trace_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace zel {

namespace fs = std::filesystem;

namespace {

// The open stream's own file, whatever became of the path since.
fs::path descriptorPath(std::FILE* file) { return fs::path("/proc/self/fd") / std::to_string(fileno(file)); }

}  // namespace

bool TraceFile::open(const std::string& path, int* error) {
  close();
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  std::error_code ec;
  const fs::file_status before = fs::symlink_status(path, ec);
  if (before.type() == fs::file_type::not_found) {
    // Exclusive creation never follows a link placed at the path.
    errno = 0;
    m_file = std::fopen(path.c_str(), "a+xe");
    if (m_file == nullptr && errno != EEXIST) {
      *error = errno;
      return false;
    }
    if (m_file != nullptr) {
      fs::permissions(descriptorPath(m_file), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace, ec);
      std::fseek(m_file, 0, SEEK_END);
      return true;
    }
    // Someone else created it meanwhile: open it as an existing file below.
  } else if (ec && before.type() == fs::file_type::none) {
    *error = ec.value();
    return false;
  }
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) {
    *error = fs::is_symlink(fs::symlink_status(path, ec)) ? ELOOP : EINVAL;
    return false;
  }
  errno = 0;
  m_file = std::fopen(path.c_str(), "a+e");
  if (m_file == nullptr) {
    *error = errno;
    return false;
  }
  // The entry may have been swapped for a link between the check and the open: keep the
  // stream only if it is the regular file that the path names now, and not through a link.
  const fs::path self = descriptorPath(m_file);
  const bool regular = fs::status(self, ec).type() == fs::file_type::regular;
  const bool same = regular && fs::symlink_status(path, ec).type() == fs::file_type::regular &&
                    fs::equivalent(self, path, ec);
  if (!same) {
    close();
    *error = ELOOP;
    return false;
  }
  std::fseek(m_file, 0, SEEK_END);
  return true;
}

uint64_t TraceFile::position() {
  if (m_file == nullptr) return 0;
  const long at = std::ftell(m_file);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

bool TraceFile::write(std::string_view text) {
  if (m_file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), m_file) == text.size();
  return std::fflush(m_file) == 0 && ok;
}

void TraceFile::close() {
  if (m_file == nullptr) return;
  std::fflush(m_file);
  std::fclose(m_file);
  m_file = nullptr;
}

}  // namespace zel
