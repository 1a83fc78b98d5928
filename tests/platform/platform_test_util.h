// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the platform tests: a recorder for the layer's error lines and a look
// at the object folder.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error_sink.h"
#include "platform/object_folder.h"
#include "platform/object_name.h"
#include "platform/syscall_faults.h"

namespace zel::platform::test {

// Records every error line while it lives.
class ErrorLines {
 public:
  ErrorLines() { m_previous = setErrorSink(&ErrorLines::record); lines().clear(); }
  ~ErrorLines() {
    setErrorSink(m_previous);
    clearSyscallFaults();
  }
  static std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(lock());
    return lines();
  }
  static bool contains(const std::string& text) {
    for (const auto& l : get())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static void clear() {
    std::lock_guard<std::mutex> g(lock());
    lines().clear();
  }

 private:
  static void record(const char* line) noexcept {
    std::lock_guard<std::mutex> g(lock());
    lines().push_back(line);
  }
  static std::mutex& lock() { static std::mutex m; return m; }
  static std::vector<std::string>& lines() { static std::vector<std::string> l; return l; }
  ErrorSink m_previous = nullptr;
};

// Files of this process's object namespace in both object folders.
inline std::vector<std::string> objectFiles() {
  std::vector<std::string> out;
  const std::string prefix = objectNamespace() + ".";
  std::vector<std::string> dirs{clientObjectFolder()};
  if (serviceObjectFolder() != dirs[0]) dirs.push_back(serviceObjectFolder());
  for (const std::string& dir : dirs) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
  }
  return out;
}

inline std::string objectPath(const std::string& name) {
  std::string os;
  mapObjectName(name, &os);
  return objectFolderFor(name) + "/" + os;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1); else unsetenv(m_name.c_str());
  }

 private:
  std::string m_name, m_old;
  bool m_had = false;
};

}  // namespace zel::platform::test
