// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared test main: every test process gets its own object namespace, registry hives and
// data folders, so `ctest -j` runs never meet each other's objects or a running service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/helper_process.h"
#include "support/test_support.h"

namespace {

void setDefault(const char* name, const std::string& value) { setenv(name, value.c_str(), 0); }

void isolate() {
  const std::string scratch = zel::test::scratchDir();
  setDefault("ZEL_TEST_SCRATCH", scratch);
  // Named after the scratch folder, which is unique: objects a crashed run left behind under a
  // reused process id are never met.
  setDefault("ZEL_OBJECT_NAMESPACE", std::filesystem::path(scratch).filename().string());
  setDefault("ZEL_REGISTRY_MACHINE", scratch + "/machine.reg");
  setDefault("ZEL_REGISTRY_USER", scratch + "/user.reg");
  setDefault("XDG_DATA_HOME", scratch + "/data");
  setDefault("XDG_CONFIG_HOME", scratch + "/config");
  setDefault("XDG_RUNTIME_DIR", scratch + "/run");
  std::filesystem::create_directories(scratch + "/run");
  // The service's objects in a folder of its own, as in an installation.
  setDefault("ZEL_SERVICE_OBJECT_DIR", scratch + "/objects");
}

// Object files our namespace left behind (a helper killed on purpose holds objects that no
// later opener of this namespace will reclaim).
void removeObjectFiles(const std::string& ns) {
  const char* dirEnv = std::getenv("ZEL_OBJECT_DIR");
  const std::filesystem::path dir = dirEnv && *dirEnv ? dirEnv : "/dev/shm";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(ns + ".", 0) == 0) std::filesystem::remove(it->path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  // A helper process re-executed by a test inherits the parent's isolation unchanged.
  const bool ownsScratch = std::getenv("ZEL_TEST_SCRATCH") == nullptr;
  const bool ownsNamespace = std::getenv("ZEL_OBJECT_NAMESPACE") == nullptr;
  isolate();
  // "--zel-helper <role> ...": this process plays a helper role for a test (helper_process.h).
  if (int helperExit = 0; zel::test::runHelperIfAsked(argc, argv, &helperExit)) return helperExit;
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (ownsNamespace && ownsScratch) removeObjectFiles(std::getenv("ZEL_OBJECT_NAMESPACE"));
  // Scratch folders of passing runs are removed; failing ones stay for a look.
  if (rc == 0 && ownsScratch && std::getenv("ZEL_KEEP_SCRATCH") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(zel::test::scratchDir(), ec);
  }
  return rc;
}
