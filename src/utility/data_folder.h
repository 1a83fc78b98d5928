// The library's per-user data folder: "Kelvarin" under the user's application-data folder.
// It holds the default trace file and the capture files. Made private (0700) when missing.
#pragma once

#include <string>

namespace zel {

// The data folder's own name.
constexpr const char* kDataFolderName = "Kelvarin";

// "<app-data>/Kelvarin/<name>", creating the Kelvarin folder if needed (a failure to create
// it is ignored). When the application-data folder is unknown, `name` comes back unchanged
// (the file then lands relative to the current directory).
std::string dataFolderPath(const std::string& name);

}  // namespace zel
