// SPDX-License-Identifier: LGPL-2.1-or-later
// zelFPService: the local service that owns the sensors.
#include <string>
#include <vector>

#include "service/service_shell.h"

int main(int argc, char** argv) {
  return zel::service::runServiceMain(std::vector<std::string>(argv + 1, argv + argc));
}
