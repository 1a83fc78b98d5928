// Stand-in program for the system-layer tests: signed at build time, carries a version note,
// and acts as a service process when asked.
#include <cstdio>
#include <cstring>

#include "platform/system/file_version.h"

ZEL_FILE_VERSION_NOTE(3, 1, 4, 15);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("zel_system_fixture");
    return 0;
  }
  std::fprintf(stderr, "zel_system_fixture: unknown command %s\n", argv[1]);
  return 2;
}
