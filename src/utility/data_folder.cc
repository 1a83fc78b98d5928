// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/data_folder.h"

#include "platform/process.h"

namespace zel {

bool dataFolderPath(const std::string& name, std::string* path, std::string* why) {
  path->clear();
  std::string folder = platform::userDataFolder();
  if (folder.empty()) {
    *path = name;
    return true;
  }
  if (folder.back() != '/') folder.push_back('/');
  folder += kDataFolderName;
  // The folder is checked (and made owner-only) every time: one that turned into a link or
  // changed hands since the last file is refused before anything is written into it.
  const platform::Status made = platform::createPrivateFolder(folder);
  if (!platform::isOk(made)) {
    if (why != nullptr)
      *why = folder + (made == platform::Status::untrusted
                           ? " is a link, not a folder, or another account's"
                           : std::string(" cannot be made (") + platform::statusName(made) + ")");
    return false;
  }
  *path = folder + "/" + name;
  return true;
}

}  // namespace zel
