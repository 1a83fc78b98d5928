#include "utility/data_folder.h"

#include "platform/process.h"

namespace zel {

std::string dataFolderPath(const std::string& name) {
  std::string folder = platform::userDataFolder();
  if (folder.empty()) return name;
  if (folder.back() != '/') folder.push_back('/');
  folder += kDataFolderName;
  platform::createPrivateFolder(folder);
  return folder + "/" + name;
}

}  // namespace zel
