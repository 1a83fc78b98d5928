// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench_prints.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zel::bench {

namespace {

// The shipped prints carry their resolution in the file list; 512 dpi for the swipe database.
double dpiOf(const std::string& name) { return name.find("fvc2004_db3") == 0 ? 512.0 : 500.0; }

}  // namespace

// On false, next() has not been called and options is unchanged, so the caller can still test the
// argument against its own options. A repeated --dir keeps the last value, while --profile
// accumulates.
bool takeCommonOption(const std::string& option, const std::function<std::string()>& next, BenchOptions* options) {
  if (option == "--dir") options->dir = next();
  else if (option == "--profile") options->profiles.push_back(next());
  else if (option == "-v" || option == "--verbose") options->verbose = true;
  else return false;
  return true;
}

std::vector<BenchPrint> readBenchPrints(const std::string& dir) {
  std::vector<BenchPrint> prints;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return prints;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".pgm") files.push_back(e.path());
  // Directory iteration has no specified order. Sorting matters beyond the output: the fidelity
  // bench derives each capture's noise seed from the print's index here.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    BenchPrint p;
    p.name = f.stem().string();
    std::string error;
    if (!readPgm(f.string(), &p.picture, &error)) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), error.c_str());
      continue;
    }
    p.dpi = dpiOf(p.name);
    prints.push_back(std::move(p));
  }
  return prints;
}

// Takes a copy because sorting reorders it. The empty check also keeps n / 2 - 1 from wrapping; 1,
// 2, 3, 4 give 0.5 * (2 + 3) = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace zel::bench
