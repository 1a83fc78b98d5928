// SPDX-License-Identifier: LGPL-2.1-or-later
// The flex construction's side of zelswipe (--construction flex).
#pragma once

#include "command_line_options.h"

namespace zel::tools {

// Runs zelswipe for a flex-construction sensor with the parsed command line (its
// --construction included); the exit status of the tool.
int runFlexSwipe(const CommandLine& line);

}  // namespace zel::tools
