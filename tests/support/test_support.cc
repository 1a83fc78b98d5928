#include "support/test_support.h"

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
    const char* env = std::getenv("ZEL_TEST_SCRATCH");
    std::filesystem::path p = env ? env : std::filesystem::temp_directory_path() /
                                              ("zeltest-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return dir;
}

std::string selfExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace zel::test
