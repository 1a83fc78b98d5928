// SPDX-License-Identifier: LGPL-2.1-or-later
// Simulates every profile on every print, reconstructs it through the engine and prints the
// correlation with the ground truth, the rows against the expected rows and the flags. Beside
// the medians it gives the same reconstruction fed with the true tip track ("exact"): what
// noise, blur and the contrast steps leave when the line positions are perfect.
//
//   zel_fidelity_bench [--dir FOLDER] [--profile NAME]... [--seed N] [--synth COUNT] [-v]
//
// --seed picks the simulated sensor; every capture on it has its own noise. --synth runs on
// synthesised prints instead of the folder's; without either, a missing or empty folder is an
// error (exit 1), said in the first line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_prints.h"
#include "image/pgm_file.h"
#include "image/processing/image_processing_engine.h"
#include "image/processing/ir_rate.h"
#include "image/processing/ir_rate_image_processor.h"
#include "image/processing/ir_rate_steps.h"
#include "image/sensor_data.h"
#include "simulator/fidelity.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace {

using namespace zel;

using bench::median;
using Print = bench::BenchPrint;

// Prints of good quality: a normal swipe of these must rebuild with an NCC of 0.8 or more.
bool isClean(const std::string& name) {
  return name.rfind("fvc2002_db1b_102_", 0) == 0 || name == "fvc2004_db1b_103_1" ||
         name == "fvc2004_db3b_101_1";
}

// The design figures each profile is measured against: quality flags, NCC, block NCC.
struct Goal {
  uint32_t quality;
  double ncc;
  double block;
};
const std::map<std::string, Goal>& goals() {
  static const std::map<std::string, Goal> table = {
      {"normal", {0x0, 0.83, 0.91}},          {"accelerating", {0x0, 0.74, 0.78}},
      {"decelerating", {0x0, 0.74, 0.77}},    {"pause", {0x0, 0.72, 0.78}},
      {"drop", {0x4, 0.69, 0.68}},            {"surge", {0x4, 0.74, 0.79}},
      {"fast", {0x10, 0.75, 0.83}},           {"too-fast", {0x80002010, 0.62, 0.67}},
      {"slow", {0x4, 0.86, 0.95}},            {"too-slow", {0x80000004, 0.86, 0.94}},
      {"too-short", {0x80000000, -1, -1}},    {"short-quick", {0x80002000, 0.76, 0.77}},
  };
  return table;
}

// The reconstruction with the true tip track in place of the line positions the rate channels
// give: what noise, blur and the contrast steps leave when positions are perfect.
std::vector<uint8_t> exactReconstruction(const SensorData& sd, const sim::SimulatedSwipe& swipe, int* rowsOut) {
  namespace ir = ir_rate;
  *rowsOut = 0;
  std::vector<uint8_t> lines;
  if (!IR_Rate_ImageProcessor::RebuildLines(sd, ir::kMaxLines, &lines)) return {};
  const int n = static_cast<int>(lines.size() / ir::kLineBytes);
  if (n == 0) return {};
  std::vector<uint8_t> edge(n), scratch(n);
  for (int t = 0; t < n; ++t) edge[t] = ir::edgeOfLine(&lines[static_cast<size_t>(t) * ir::kLineBytes + ir::kRateOffset]);
  ir::medianFilter(edge.data(), n, scratch.data());
  uint16_t crossing[ir::kChannelEntries + 1] = {};
  ir::findCrossings(edge.data(), n, crossing);
  ir::repairCrossings(crossing, n);
  const int fingertip = ir::findFingertip(lines.data(), n, crossing);
  int firstCh = 0, lastCh = 0;
  if (!ir::trackedChannels(crossing, &firstCh, &lastCh) || lastCh - firstCh < 8) return {};
  std::vector<uint16_t> P(static_cast<size_t>(n) + 1, 0);
  for (int t = 0; t < n && t < static_cast<int>(swipe.tip.size()); ++t)
    P[t] = static_cast<uint16_t>(std::clamp(std::lround(swipe.tip[t]), 0L, 65535L));
  std::vector<uint8_t> image(ir::kMaxResultBytes);
  const int rows = ir::resample(lines.data(), n, P.data(), crossing, firstCh, lastCh, fingertip, image.data(),
                                ir::kMaxResultRows);
  if (rows <= 0) return {};
  image.resize(static_cast<size_t>(rows) * ir::kImageColumns);
  ir::verifySwipeQuality(image.data(), rows, ir::kImageColumns, crossing, P.data(), fingertip);
  ir::equaliseChannels(image.data(), rows, ir::kImageColumns);
  *rowsOut = rows;
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BenchOptions common;
  // Plain references, not a structured binding: lambdas below use them.
  std::string& dir = common.dir;
  std::vector<std::string>& profiles = common.profiles;
  bool& verbose = common.verbose;
  uint32_t seed = 1;
  int synth = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (bench::takeCommonOption(a, next, &common)) continue;
    if (a == "--seed") seed = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--synth") synth = std::atoi(next().c_str());
    else {
      std::printf("usage: %s [--dir FOLDER] [--profile NAME]... [--seed N] [--synth COUNT] [-v]\n"
                  "profiles:", argv[0]);
      for (const auto& p : sim::profileNames()) std::printf(" %s", p.c_str());
      std::printf("\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  if (profiles.empty()) profiles = sim::profileNames();
  for (const auto& p : profiles)
    if (!sim::profileByName(p, nullptr)) {
      std::fprintf(stderr, "unknown profile %s\n", p.c_str());
      return 2;
    }

  std::vector<Print> prints;
  if (synth == 0) prints = bench::readBenchPrints(dir);
  if (synth == 0 && prints.empty()) {
    // A summary of synthesised prints would read like the real one: say so and stop instead.
    std::printf("no prints in %s: nothing measured (--dir FOLDER names the prints, --synth COUNT "
                "measures synthesised ones)\n", dir.c_str());
    return 1;
  }
  const std::string measured =
      synth > 0 ? std::to_string(synth) + " synthesised prints"
                : std::to_string(prints.size()) + " prints of " + dir;
  if (synth > 0) {
    for (int s = 1; s <= synth; ++s) {
      Print p;
      p.name = "synth_" + std::to_string(s);
      sim::SynthesisOptions o;
      o.seed = static_cast<uint32_t>(s);
      p.picture = sim::synthesiseFingerprint(o);
      prints.push_back(std::move(p));
    }
  }

  ImageProcessingEngine engine;
  int flagMisses = 0;
  int cleanBelow = 0;
  std::printf("%-14s %-22s %10s %10s %6s %6s %6s %5s\n", "profile", "image", "quality", "result",
              "rows", "NCC", "block", "shift");
  struct Summary {
    std::vector<double> ncc, block, rows, expected, exactNcc, exactBlock;
    int flagMatches = 0;
    int runs = 0;
  };
  std::map<std::string, Summary> summary;
  for (const auto& profile : profiles) {
    for (size_t index = 0; index < prints.size(); ++index) {
      const Print& print = prints[index];
      sim::FingerModelOptions mo;
      mo.dpi = print.dpi;
      sim::FingerModel model;
      std::string error;
      if (!sim::buildFingerModel(print.picture, mo, &model, &error)) {
        std::printf("%-14s %-22s model: %s\n", profile.c_str(), print.name.c_str(), error.c_str());
        continue;
      }
      sim::SwipeDescription d;
      sim::profileByName(profile, &d);
      // One sensor per seed, every capture on it with its own noise: the rate channels do not
      // depend on the print, so with one draw for all captures every print would share one
      // rate trace and the medians would sample a single capture's line positions.
      d.seed = seed;
      d.noiseSeed = seed * 1000u + 1u + static_cast<uint32_t>(index);
      const sim::SimulatedSwipe swipe = sim::simulateSwipe(model, d);
      SensorData sd;
      sim::fillSensorData(swipe, &sd);
      engine.ResetApplied(sd, -1);
      engine.GetProcessedSensorData(sd);
      const int rows = static_cast<int>(sd.ImageData().Rows());
      const std::vector<uint8_t> out = sim::processedImageBytes(sd);
      const uint32_t quality = sd.GetQualityFlags();
      Summary& s = summary[profile];
      ++s.runs;
      const Goal& goal = goals().at(profile);
      if (quality == goal.quality) ++s.flagMatches;
      else ++flagMisses;
      if (rows > 0 && sd.ImageData().Cols() == sim::kImageColumns) {
        const sim::Fidelity f = sim::measureFidelity(out.data(), rows, swipe.truth);
        s.ncc.push_back(f.ncc);
        s.block.push_back(f.blockNcc);
        std::printf("%-14s %-22s 0x%08x %10d %6d %6.3f %6.3f %5d  (of %d rows)\n", profile.c_str(),
                    print.name.c_str(), quality, sd.GetStatus(), rows, f.ncc, f.blockNcc, f.shift,
                    swipe.truth.expectedRows);
      } else {
        std::printf("%-14s %-22s 0x%08x %10d %6d %6s %6s %5s  (of %d rows)\n", profile.c_str(),
                    print.name.c_str(), quality, sd.GetStatus(), rows, "-", "-", "-",
                    swipe.truth.expectedRows);
      }
      {
        SensorData raw;
        sim::fillSensorData(swipe, &raw);
        int exactRows = 0;
        const std::vector<uint8_t> exact = exactReconstruction(raw, swipe, &exactRows);
        if (exactRows > 0) {
          const sim::Fidelity f = sim::measureFidelity(exact.data(), exactRows, swipe.truth, 30);
          s.exactNcc.push_back(f.ncc);
          s.exactBlock.push_back(f.blockNcc);
          if (verbose)
            std::printf("%-14s %-22s exact positions: %6d rows %6.3f %6.3f %5d\n", profile.c_str(),
                        print.name.c_str(), exactRows, f.ncc, f.blockNcc, f.shift);
        }
      }
      if (profile == "normal" && rows > 0 && isClean(print.name) && !s.ncc.empty() && s.ncc.back() < 0.8)
        ++cleanBelow;
      s.rows.push_back(rows);
      s.expected.push_back(swipe.truth.expectedRows);
      if (verbose) std::fflush(stdout);
    }
  }

  std::printf("\nmeasured: %s, sensor seed %u\n", measured.c_str(), seed);
  std::printf("%-14s %12s %12s %8s %8s %8s %8s %8s %14s\n", "profile", "flags", "flags ok", "rows",
              "NCC", "goal", "block", "goal", "exact NCC/blk");
  for (const auto& profile : profiles) {
    const Summary& s = summary[profile];
    const Goal& goal = goals().at(profile);
    char ncc[16] = "-", block[16] = "-", gn[16] = "-", gb[16] = "-";
    if (!s.ncc.empty()) {
      std::snprintf(ncc, sizeof ncc, "%.3f", median(s.ncc));
      std::snprintf(block, sizeof block, "%.3f", median(s.block));
    }
    if (goal.ncc >= 0) {
      std::snprintf(gn, sizeof gn, "%.2f", goal.ncc);
      std::snprintf(gb, sizeof gb, "%.2f", goal.block);
    }
    char exact[32] = "-";
    if (!s.exactNcc.empty())
      std::snprintf(exact, sizeof exact, "%.3f / %.3f", median(s.exactNcc), median(s.exactBlock));
    std::printf("%-14s   0x%08x %6d of %-3d %4.0f/%-4.0f %6s %8s %8s %8s %14s\n", profile.c_str(),
                goal.quality, s.flagMatches, s.runs, median(s.rows), median(s.expected), ncc, gn,
                block, gb, exact);
  }
  std::printf("\nruns whose flags differ from the goal: %d\n", flagMisses);
  std::printf("clean prints below NCC 0.8 on a normal swipe: %d\n", cleanBelow);
  return 0;
}
