// The per-user data folder of the library ("Kelvarin" under the user's application-data
// folder), where capture files land. The folder is private: mode 0700.
#pragma once

#include <string>

namespace zel {

// The user's application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; "" when neither is known.
std::string applicationDataFolder();

// name placed in the data folder, which is created (0700) when missing and kept private when
// present. name alone when there is no application-data folder. When the folder cannot be
// made or is not a plain folder (a symbolic link, say) the path is still returned: the write
// that uses it fails and is reported by the writer.
std::string dataFolderPath(const std::string& name);

// The data folder's own name.
constexpr const char* kDataFolderName = "Kelvarin";

}  // namespace zel
