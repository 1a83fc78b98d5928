// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/private_file.h"

#include "platform/private_file.h"

namespace zel {

// Leaves the creation to the platform layer and turns its error number into text; *why is written
// only on failure.
std::FILE* createPrivateFile(const std::string& path, std::string* why) {
  int error = 0;
  std::FILE* file = platform::createPrivateFile(path, &error);
  if (file == nullptr && why != nullptr) *why = "cannot create the file (errno " + std::to_string(error) + ")";
  return file;
}

}  // namespace zel
