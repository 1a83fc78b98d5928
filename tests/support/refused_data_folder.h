// SPDX-License-Identifier: LGPL-2.1-or-later
// Data folders the library must refuse, planted under a fresh application-data folder: the
// "Kelvarin" folder as a link to a folder elsewhere, as another account's folder open to all,
// and as a plain file. Each case says whether it can be planted here (another account's
// folder needs root to hand it over) and where a wrongly written file would land.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zel::test {

struct RefusedDataFolder {
  const char* what;
  std::string appData;  // the folder to set as XDG_DATA_HOME
  std::string landing;  // where files would land if the refusal were ignored ("" for none)
  bool planted = false;
};

// Plants the three cases below scratchDir()/<tag>-<n>.
inline std::vector<RefusedDataFolder> plantRefusedDataFolders(const std::string& tag) {
  namespace fs = std::filesystem;
  std::vector<RefusedDataFolder> cases;
  const std::string root = scratchDir() + "/" + tag;
  std::error_code ec;
  fs::remove_all(root, ec);
  auto make = [&](const char* what) {
    RefusedDataFolder c;
    c.what = what;
    c.appData = root + "-" + std::to_string(cases.size()) + "/app-data";
    fs::create_directories(c.appData);
    return c;
  };
  {
    RefusedDataFolder c = make("a link to a folder elsewhere");
    c.landing = c.appData + "/../elsewhere";
    fs::create_directories(c.landing);
    fs::create_directory_symlink(c.landing, c.appData + "/Kelvarin", ec);
    c.planted = !ec;
    cases.push_back(c);
  }
  {
    RefusedDataFolder c = make("another account's folder open to all");
    c.landing = c.appData + "/Kelvarin";
    fs::create_directory(c.landing);
    ::chmod(c.landing.c_str(), 0777);
    c.planted = ::geteuid() == 0 && ::chown(c.landing.c_str(), 4000000, 4000000) == 0;
    cases.push_back(c);
  }
  {
    RefusedDataFolder c = make("a plain file");
    c.planted = static_cast<bool>(std::ofstream(c.appData + "/Kelvarin") << "not a folder\n");
    cases.push_back(c);
  }
  return cases;
}

// True when nothing was written where the refused folder would have put it.
inline bool nothingLandedIn(const RefusedDataFolder& c) {
  namespace fs = std::filesystem;
  std::error_code ec;
  return c.landing.empty() || fs::is_empty(c.landing, ec);
}

}  // namespace zel::test
