#include "image/private_file.h"

#include <filesystem>
#include <system_error>

namespace zel {

namespace fs = std::filesystem;

std::FILE* createPrivateFile(const std::string& path, std::string* why) {
  auto fail = [why](const std::string& text) -> std::FILE* {
    if (why) *why = text;
    return nullptr;
  };
  if (path.empty()) return fail("empty file name");
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && fs::is_symlink(fs::symlink_status(parent, ec)))
    return fail("refusing to write into a folder that is a symbolic link");
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_symlink(st)) return fail("refusing to write through a symbolic link");
    if (!fs::is_regular_file(st)) return fail("not a regular file");
    // Replaced rather than truncated: the new file gets its own owner-only mode.
    if (!fs::remove(path, ec)) return fail("cannot replace the existing file: " + ec.message());
  }
  // "x" creates exclusively (a link planted meanwhile makes it fail), "e" is close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "wxe");
  if (file == nullptr) return fail("cannot create the file");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    std::fclose(file);
    fs::remove(path, ec);
    return fail("cannot make the file private");
  }
  return file;
}

}  // namespace zel
