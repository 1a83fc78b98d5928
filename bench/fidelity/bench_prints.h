// SPDX-License-Identifier: LGPL-2.1-or-later
// What both fidelity benches share: the options naming the prints and profiles, the prints of
// a folder with their resolution, and the median they report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "image/pgm_file.h"

namespace zel::bench {

struct BenchPrint {
  std::string name;  // file name without extension
  GrayPicture picture;
  double dpi = 500;
};

// --dir FOLDER, --profile NAME (repeated) and -v / --verbose.
struct BenchOptions {
  std::string dir = ZEL_SHARED_DIR "/data/fingerprints";
  std::vector<std::string> profiles;
  bool verbose = false;
};
// True when option is one of them; next() hands out the option's value.
bool takeCommonOption(const std::string& option, const std::function<std::string()>& next, BenchOptions* options);

// The .pgm files of a folder in name order; a file that does not read is said on stderr and
// left out. Empty when the folder is missing.
std::vector<BenchPrint> readBenchPrints(const std::string& dir);

// 0 for no values; the mean of the middle two for an even count.
double median(std::vector<double> values);

}  // namespace zel::bench
