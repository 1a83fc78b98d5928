// SPDX-License-Identifier: LGPL-2.1-or-later
// The process shell around ServiceCore: command line, service-manager status, control socket
// and stop signals. main() only calls runServiceMain.
#pragma once

#include <string>
#include <vector>

namespace zel::service {

// zelFPService [--control PATH] [--units LIST]   run the service until a stop signal or "stop"
// zelFPService ctl [--control PATH] COMMAND...  send one control command, print the reply
// zelFPService register [--account USER]         record this executable as the service's
// Returns the process exit code.
int runServiceMain(const std::vector<std::string>& args);

}  // namespace zel::service
