// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace zel::test {

std::string fingerprintDir() {
  const char* env = std::getenv("ZEL_FINGERPRINT_DIR");
  std::filesystem::path dir = env ? env : ZEL_SHARED_DIR "/data/fingerprints";
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
}

std::string scratchDir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("ZEL_TEST_SCRATCH")) {
      std::filesystem::create_directories(env);
      return std::string(env);
    }
    // A fresh folder every time: a process id can come back on a busy machine, and the hives
    // a failed run left in its folder must never reach a later test.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("zeltest-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string selfExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace zel::test
