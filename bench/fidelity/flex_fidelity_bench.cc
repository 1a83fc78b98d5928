// SPDX-License-Identifier: LGPL-2.1-or-later
// Fidelity of the flex construction: simulates every flex profile on every print for each
// sensor seed, rebuilds it with the flex processor and prints, per profile and seed and over
// all seeds together, the medians of the rows, the NCC and the block NCC against the ground
// truth, the quality flags with their image counts and the anti-spoof verdicts at security
// levels 1, 2 and 3, beside the figures the sensor model expects.
//
//   zel_flex_fidelity_bench [--dir FOLDER] [--profile NAME]... [--seeds A-B] [--threads N] [-v]
//
// A missing or empty folder is an error (exit 1), said in the first line.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_prints.h"
#include "image/processing/ravolte_anti_spoof.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/sensor_data.h"
#include "simulator/fidelity.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"

namespace {

using namespace zel;

using bench::median;

struct Print {
  std::string name;
  std::unique_ptr<sim::FlexSwipeSimulator> simulator;
};

// The lateral search of the sensor model's figures: the finger column output column 0 shows,
// less the one it shows for a centred finger without drift, from -124 to +44 (the drift
// compensation's padding and the off-centre placement). The truth follows a finger placed
// aside, so its placement moves the range.
sim::FidelitySearch searchFor(int outputRows, const sim::FlexGroundTruth& truth, int sidewaysOffset) {
  constexpr int kLateralFrom = -124, kLateralTo = 44;
  // Output column x + c shows truth column x: c = -(main column + lateral + offset).
  const int base = -sim::kFlexTruthMainColumn - sidewaysOffset;
  return sim::FidelitySearch{-outputRows, truth.rows, base - kLateralTo, base - kLateralFrom};
}

// The figures of the sensor model: rows, NCC, block NCC and the quality flags it counts.
struct Expected {
  int rows;
  double ncc, block;
  const char* flags;
};
const std::map<std::string, Expected>& expected() {
  static const std::map<std::string, Expected> table = {
      {"normal", {357, 0.74, 0.80, "0 (16)"}},
      {"reverse", {353, 0.77, 0.83, "0 (15), 0x80002000 (1)"}},
      {"auto", {357, 0.72, 0.75, "0 (15), 0x80000004 (1)"}},
      {"fast", {324, 0.21, 0.23, "0 (9), 0x80002000 (3), 0x2 (3), 0x80 (1)"}},
      {"fast-mixed", {331, 0.63, 0.65, "0x2 (10), 0x80002000 (3), 0x80000002 (2), 0x82 (1)"}},
      {"too-fast", {291, 0.27, 0.23, "0x80000002 (8), 0x80002000 (4), 0x80000004 (3), 0x80000082 (1)"}},
      {"slow", {334, 0.67, 0.75, "0x10 (14), 0x80000014 (1), 0x80002000 (1)"}},
      {"too-slow", {340, 0.68, 0.73, "0x80000010 (15), 0x80002000 (1)"}},
      {"pause", {353, 0.69, 0.76, "0 (16)"}},
      {"many-pauses", {347, 0.52, 0.51, "0x80000001 (15), 0x80002001 (1)"}},
      {"drift", {346, 0.30, 0.27, "0 (16), 268 columns"}},
      {"drift-grid", {325, 0.53, 0.71, "0 (15), 0x80002000 (1), 277 columns"}},
      {"too-much-drift", {211, 0.20, 0.09, "0x80008000 (8), 0x80000004 (4), 0x80002000 (2), 0 (2)"}},
      {"too-short", {140, 0.70, 0.77, "0x80000004 (12), 0x80002000 (3), 0 (1)"}},
      {"off-centre", {337, 0.67, 0.64, "0 (13), 0x80002000 (3)"}},
      {"dead-columns", {345, 0.52, 0.60, "0 (13), 0x80002000 (2), 0x80000004 (1)"}},
      {"shorted-six", {337, 0.19, 0.21, "0 (9), 0x80002000 (7)"}},
      {"defect-run", {356, 0.69, 0.79, "0 (16)"}},
      {"spoof", {357, 0.74, 0.80, "0 (16)"}},
      {"flat-spoof", {363, 0.73, 0.81, "0 (16)"}},
  };
  return table;
}

struct Run {
  std::string image;
  uint32_t seed = 0;
  uint32_t quality = 0;
  int rows = 0, columns = 0;
  bool measured = false;
  double ncc = 0, block = 0;
  int shift = 0, lateral = 0;  // output row r + shift shows truth row r; lateral as searchFor
  uint32_t spoof[3] = {};
};

std::string counts(const std::map<uint32_t, int>& m, const char* format) {
  std::vector<std::pair<int, uint32_t>> v;
  for (const auto& [k, n] : m) v.push_back({n, k});
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::string out;
  char buffer[64];
  for (const auto& [n, k] : v) {
    std::snprintf(buffer, sizeof buffer, format, k, n);
    out += (out.empty() ? "" : ", ") + std::string(buffer);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BenchOptions common;
  // Plain references, not a structured binding: lambdas below use them.
  std::string& dir = common.dir;
  std::vector<std::string>& profiles = common.profiles;
  bool& verbose = common.verbose;
  uint32_t seedFrom = 1, seedTo = 3;
  unsigned threads = 6;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (bench::takeCommonOption(a, next, &common)) continue;
    if (a == "--seeds") {
      const std::string s = next();
      const size_t dash = s.find('-');
      seedFrom = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
      seedTo = dash == std::string::npos ? seedFrom : static_cast<uint32_t>(std::strtoul(s.c_str() + dash + 1, nullptr, 10));
    } else if (a == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(next().c_str())));
    else {
      std::printf("usage: %s [--dir FOLDER] [--profile NAME]... [--seeds A-B] [--threads N] [-v]\nprofiles:", argv[0]);
      for (const auto& p : sim::flexProfileNames()) std::printf(" %s", p.c_str());
      std::printf("\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  if (profiles.empty()) profiles = sim::flexProfileNames();
  for (const auto& p : profiles)
    if (!sim::flexProfileByName(p, nullptr) || !expected().count(p)) {
      std::fprintf(stderr, "unknown profile %s\n", p.c_str());
      return 2;
    }

  std::vector<Print> prints;
  for (bench::BenchPrint& b : bench::readBenchPrints(dir))
    prints.push_back({b.name, std::make_unique<sim::FlexSwipeSimulator>(std::move(b.picture), b.dpi)});
  if (prints.empty()) {
    std::printf("no prints in %s: nothing measured (--dir FOLDER names the prints)\n", dir.c_str());
    return 1;
  }

  struct Job {
    size_t profile, print;
    uint32_t seed;
  };
  std::vector<Job> jobs;
  for (size_t p = 0; p < profiles.size(); ++p)
    for (uint32_t seed = seedFrom; seed <= seedTo; ++seed)
      for (size_t i = 0; i < prints.size(); ++i) jobs.push_back({p, i, seed});
  std::vector<Run> runs(jobs.size());
  std::atomic<size_t> nextJob{0};
  std::mutex printLock;
  auto worker = [&]() {
    for (size_t j; (j = nextJob.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[j];
      Run& run = runs[j];
      run.image = prints[job.print].name;
      run.seed = job.seed;
      sim::FlexSwipeDescription d;
      sim::flexProfileByName(profiles[job.profile], &d);
      d.seed = job.seed;
      SensorData sd;
      sim::FlexGroundTruth truth;
      std::string error;
      if (!prints[job.print].simulator->Simulate(d, &sd, &truth, &error)) {
        std::lock_guard<std::mutex> lock(printLock);
        std::printf("%s %s: %s\n", profiles[job.profile].c_str(), run.image.c_str(), error.c_str());
        continue;
      }
      {
        std::vector<uint32_t> times;
        SensorData raw = sd;
        raw.GetRowTimes(times);
        for (uint32_t level = 1; level <= 3; ++level)
          run.spoof[level - 1] = ravolte::runAntiSpoofTest(raw, times, level).result;
      }
      Ravolte_ImageProcessor processor;
      processor.Process(sd);
      // The rejection is the status after the engine; shown as the word's top bit.
      run.quality = sd.GetQualityFlags() | (sd.GetStatus() == 1 ? 0x80000000u : 0u);
      run.rows = static_cast<int>(sd.ImageData().Rows());
      run.columns = static_cast<int>(sd.ImageData().Cols());
      if (run.rows > 0 && run.columns > 0 && truth.rows > 0) {
        const std::vector<uint8_t> out = sim::processedImageBytes(sd);
        sim::FidelityImage o{out.data(), run.rows, run.columns, nullptr};
        sim::FidelityImage t{truth.image.data(), truth.rows, truth.columns, truth.mask.data()};
        const sim::Fidelity f = sim::measureFidelity(o, t, searchFor(run.rows, truth, d.sidewaysOffset));
        run.measured = true;
        run.ncc = f.ncc;
        run.block = f.blockNcc;
        run.shift = f.shift;
        run.lateral = -f.columnShift - sim::kFlexTruthMainColumn - d.sidewaysOffset;
      }
      if (verbose) {
        std::lock_guard<std::mutex> lock(printLock);
        std::printf("%-15s %-22s seed %u  0x%08x %4d x %-3d NCC %6.3f block %6.3f shift %d,%d  spoof %x/%x/%x\n",
                    profiles[job.profile].c_str(), run.image.c_str(), run.seed, run.quality, run.rows, run.columns,
                    run.ncc, run.block, run.shift, run.lateral, run.spoof[0], run.spoof[1], run.spoof[2]);
        std::fflush(stdout);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  std::printf("\nmeasured: %zu prints of %s, sensor seeds %u-%u; medians per profile and seed\n", prints.size(),
              dir.c_str(), seedFrom, seedTo);
  for (size_t p = 0; p < profiles.size(); ++p) {
    const Expected& e = expected().at(profiles[p]);
    std::printf("\n%s (model: rows %d, NCC %.2f, block %.2f, flags %s)\n", profiles[p].c_str(), e.rows, e.ncc, e.block,
                e.flags);
    std::vector<double> allRows, allNcc, allBlock;
    for (uint32_t seed = seedFrom; seed <= seedTo; ++seed) {
      std::vector<double> rows, ncc, block, columns;
      std::map<uint32_t, int> flags;
      std::map<std::string, int> spoof;
      for (size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].profile != p || jobs[j].seed != seed) continue;
        const Run& r = runs[j];
        ++flags[r.quality];
        char verdict[48];
        std::snprintf(verdict, sizeof verdict, "%x/%x/%x", r.spoof[0], r.spoof[1], r.spoof[2]);
        ++spoof[verdict];
        if (r.measured) {
          rows.push_back(r.rows);
          ncc.push_back(r.ncc);
          block.push_back(r.block);
          columns.push_back(r.columns);
          allRows.push_back(r.rows);
          allNcc.push_back(r.ncc);
          allBlock.push_back(r.block);
        }
      }
      std::string spoofText;
      for (const auto& [k, n] : spoof) {
        spoofText += (spoofText.empty() ? "" : ", ") + k + " (" + std::to_string(n) + ")";
      }
      const double dn = median(ncc) - e.ncc, db = median(block) - e.block;
      std::printf("  seed %u: rows %4.0f  columns %3.0f  NCC %.3f (%+.3f%s)  block %.3f (%+.3f%s)\n"
                  "          flags %s\n          anti-spoof L1/L2/L3 %s\n",
                  seed, median(rows), median(columns), median(ncc), dn, std::abs(dn) > 0.03 ? " MISS" : "",
                  median(block), db, std::abs(db) > 0.03 ? " MISS" : "", counts(flags, "0x%x (%d)").c_str(),
                  spoofText.c_str());
    }
    if (seedTo > seedFrom) {
      // One median over every run of the seeds: a single seed's noise draw moves single prints.
      const double dn = median(allNcc) - e.ncc, db = median(allBlock) - e.block;
      std::printf("  seeds %u-%u (%zu runs): rows %4.0f  NCC %.3f (%+.3f%s)  block %.3f (%+.3f%s)\n", seedFrom, seedTo,
                  allNcc.size(), median(allRows), median(allNcc), dn, std::abs(dn) > 0.03 ? " MISS" : "",
                  median(allBlock), db, std::abs(db) > 0.03 ? " MISS" : "");
    }
  }
  return 0;
}
