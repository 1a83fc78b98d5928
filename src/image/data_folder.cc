/*
 * Finds the user's data folder and prepares it for a file. dataFolderPath takes its base from
 * applicationDataFolder, creates what is missing and narrows the permissions before it returns the
 * joined path. A failure on the way does not change that path, so the caller learns of it on
 * opening the file.
 */
#include "image/data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "utility/vtrace.h"

namespace zel {

namespace fs = std::filesystem;

std::string applicationDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return "";
}

std::string dataFolderPath(const std::string& name) {
  const std::string base = applicationDataFolder();
  if (base.empty()) return name;
  std::error_code ec;
  fs::create_directories(base, ec);  // the application-data folder itself, as the desktop makes it
  const fs::path folder = fs::path(base) / kDataFolderName;
  // symlink_status looks at the link itself, not its target. A link found here therefore returns
  // early, and the permissions of the folder it points to stay untouched.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (!fs::exists(st)) {
    fs::create_directory(folder, ec);
    if (ec)
      ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "cannot create the data folder %s: %s",
                folder.c_str(), ec.message().c_str());
  } else if (!fs::is_directory(st) || fs::is_symlink(st)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "data folder %s is not a plain folder", folder.c_str());
    return (folder / name).string();
  }
  // Fingerprint data: only the owner may enter the folder.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return (folder / name).string();
}

}  // namespace zel
