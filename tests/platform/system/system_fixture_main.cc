// SPDX-License-Identifier: LGPL-2.1-or-later
// Stand-in program for the system-layer tests: signed at build time, carries a version note,
// and acts as a service process when asked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/system/file_version.h"
#include "platform/system/service_manager.h"

ZEL_FILE_VERSION_NOTE(3, 1, 4, 15);

namespace {

// "serve NAME STEPS STEP_MS LIFE_MS": reports a start with STEPS rising check points, one
// every STEP_MS, then runs for LIFE_MS and reports its stop. Exit 3 when publishing fails.
int serve(int argc, char** argv) {
  if (argc < 6) return 2;
  using namespace zel::platform;
  const std::string name = argv[2];
  const uint32_t steps = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t stepMs = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const uint32_t lifeMs = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  auto manager = serviceManager();
  for (uint32_t cp = 1; cp <= steps; ++cp) {
    if (manager->publishStatus(name, ServiceState::startPending, cp, stepMs * 2) != 0) return 3;
    sleepMs(stepMs);
  }
  if (manager->publishStatus(name, ServiceState::running, 0, 0) != 0) return 3;
  std::puts("running");
  std::fflush(stdout);
  sleepMs(lifeMs);
  manager->publishStatus(name, ServiceState::stopPending, 1, 100);
  manager->unpublishStatus(name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("zel_system_fixture");
    return 0;
  }
  if (std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  std::fprintf(stderr, "zel_system_fixture: unknown command %s\n", argv[1]);
  return 2;
}
