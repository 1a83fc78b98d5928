// The flex construction's side of zelswipe (--construction flex).
#pragma once

#include <string>
#include <vector>

namespace zel::tools {

// Runs zelswipe for a flex-construction sensor with the arguments left after
// "--construction flex"; the exit status of the tool.
int runFlexSwipe(const std::vector<std::string>& arguments);

}  // namespace zel::tools
