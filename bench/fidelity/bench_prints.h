// SPDX-License-Identifier: LGPL-2.1-or-later
// What both fidelity benches share: the prints of a folder with their resolution, and the
// median they report.
#pragma once

#include <string>
#include <vector>

#include "image/pgm_file.h"

namespace zel::bench {

struct BenchPrint {
  std::string name;  // file name without extension
  GrayPicture picture;
  double dpi = 500;
};

// The .pgm files of a folder in name order; a file that does not read is said on stderr and
// left out. Empty when the folder is missing.
std::vector<BenchPrint> readBenchPrints(const std::string& dir);

// 0 for no values; the mean of the middle two for an even count.
double median(std::vector<double> values);

}  // namespace zel::bench
