// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's per-user data folder: "Kelvarin" under the user's application-data folder.
// It holds the default trace file and the capture files. Made private (0700) when missing.
#pragma once

#include <string>

namespace zel {

// The data folder's own name.
constexpr const char* kDataFolderName = "Kelvarin";

// "<app-data>/Kelvarin/<name>" into *path, creating the Kelvarin folder if needed: true.
// False (and *path empty, *why saying why) when the folder is refused: it is reached through a
// link, belongs to another account, is no folder, or cannot be made. Files are then not
// written anywhere else instead. When the application-data folder is unknown, *path is `name`
// unchanged (the file then lands relative to the current directory) and the result is true.
bool dataFolderPath(const std::string& name, std::string* path, std::string* why = nullptr);

}  // namespace zel
