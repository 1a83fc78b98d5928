// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flex_swipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/pgm_file.h"
#include "image/png_file.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "simulator/capture_file.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"
#include "simulator/swipe_simulator.h"
#include "swipe_print.h"

namespace zel::tools {

namespace {

// Simulates one swipe over the flex sensor and writes the capture, the true main-segment picture,
// or both. runFlexSwipe reads the whole command line first, collecting the print source, the
// profile name and the single changes. It then fills a description from the profile, lays the
// changes over it, loads the print, runs the simulator and writes the files. Any error on the way
// ends the run through fail.
const char kFlexUsage[] =
    "usage: zelswipe --construction flex (--synth SEED | --image FILE [--dpi N]) [--profile NAME]\n"
    "                [options] -o CAPTURE.zel [--truth TRUTH.pgm] [--print PRINT.pgm]\n"
    "\n"
    "  --profile NAME      normal (default), reverse, auto, fast, fast-mixed, too-fast, slow,\n"
    "                      too-slow, pause, many-pauses, drift, drift-grid, too-much-drift,\n"
    "                      too-short, off-centre, dead-columns, shorted-six, defect-run, spoof,\n"
    "                      flat-spoof\n"
    "  --speed V           canvas rows per line (one row = 50.8 um)\n"
    "  --direction D       SwipeDirection stored in the capture: 0, 1 or 2\n"
    "  --drift W           sideways drift in pixels per row of travel\n"
    "  --offset COLS       finger sits COLS columns off the main segment's centre\n"
    "  --land ROWS         skin over the main segment at landing, rows behind the tip (400)\n"
    "  --noise K           scales every noise source (default 1)\n"
    "  --seed N            noise draws and the sensor's fixed spreads (default 7)\n"
    "\n"
    "Sensor model (FlexTapeID 8, flexVersion 4): 266 image columns, the main segment at\n"
    "  sensor columns 66 ... 265 and the side segment at 0 ... 64, 8 rows along the swipe\n"
    "  (upstream for direction 1, downstream for direction 0). The readout is AC-coupled\n"
    "  (each sample lowers the later ones of its segment by 0.0645 of its excess over the\n"
    "  no-finger level -10); contact raises a pixel by up to 160. One alternative anti-spoof\n"
    "  line per 8 lines holds the skin response (a replica gives 0.3 of it, a flat one none),\n"
    "  and the six baselines are filled. One row per line at speed 1; 500 time units a line.\n";

// Returns the exit code, so a caller can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "zelswipe: %s\n", message.c_str());
  return 1;
}

}  // namespace

int runFlexSwipe(const CommandLine& line) {
  std::string outPath, truthPath, profile = "normal";
  PrintSource source;
  double dpi = 500;
  std::string error;
  // Kept as text until the profile is known, because the profile fills the description and would
  // overwrite them. So "--speed 2 --profile slow" means the same as the reverse order. They are
  // applied in the order given, and a repeated option's last value wins.
  std::vector<std::pair<std::string, std::string>> changes;
  for (const GivenOption& given : line.options) {
    const std::string a = "--" + given.name;
    const std::string& v = given.value;
    // Accepted without effect, since this function handles just the flex construction.
    if (a == "--construction") continue;
    // Help and the profile list return at once with 0; options after them are not looked at, while
    // an error before them has already ended the run.
    if (a == "--help") {
      std::fputs(kFlexUsage, stdout);
      return 0;
    }
    if (a == "--list-profiles") {
      for (const auto& name : sim::flexProfileNames()) std::printf("%s\n", name.c_str());
      return 0;
    }
    // The print options get the first look and go into source and dpi. Only an option that is
    // neither taken nor refused reaches the chain below.
    const PrintOptionUse use = takePrintOption(a, v, &source, &dpi, &error);
    if (use == PrintOptionUse::refused) return fail(error);
    if (use == PrintOptionUse::taken) continue;
    if (a == "--profile") {
      // The null pointer asks only whether the name exists. The description is filled after the
      // loop, where the name is known to be good.
      if (!sim::flexProfileByName(v, nullptr)) return fail("unknown profile (see --list-profiles)");
      profile = v;
    } else if (a == "--output") {
      outPath = v;
    } else if (a == "--truth") {
      truthPath = v;
    } else if (a == "--print") {
      source.printPath = v;
    } else if (a == "--speed" || a == "--direction" || a == "--drift" || a == "--offset" || a == "--land" ||
               a == "--noise" || a == "--seed") {
      changes.emplace_back(a, v);
    } else {
      return fail(a + " is not an option of --construction flex (see --construction flex --help)");
    }
  }
  if (!checkPrintSource(source, &error)) return fail(error);
  // Checked before the print is loaded and the swipe simulated, so a run without any output stops
  // early.
  if (outPath.empty() && truthPath.empty() && source.printPath.empty())
    return fail("nothing to write: give -o, --truth or --print");

  sim::FlexSwipeDescription d;
  sim::flexProfileByName(profile, &d);
  for (const auto& [option, text] : changes) {
    double v = 0;
    if (!parseNumber(text, &v)) return fail(option + " needs a number");
    bool ok = true;
    // Each branch sets ok and stores the value in one go; the test after the chain ends the run
    // before the simulator could see a value out of range. --speed replaces speed and speed2
    // together.
    if (option == "--speed") ok = v > 0 && v <= 20, d.speed = d.speed2 = v;
    else if (option == "--direction") {
      // Only the exact values pass, so 1.5 is refused.
      ok = v == 0 || v == 1 || v == 2;
      d.direction = static_cast<uint32_t>(v);
      // Directions 0 and 2 both give physical direction 0; only 1 gives 1.
      d.physicalDirection = v == 1 ? 1 : 0;
    } else if (option == "--drift") ok = v > -5 && v < 5, d.drift = v;
    else if (option == "--offset") ok = v >= -200 && v <= 200 && v == static_cast<int>(v), d.sidewaysOffset = static_cast<int>(v);
    else if (option == "--land") ok = v >= 0 && v <= 2000, d.landing = v;
    else if (option == "--noise") ok = v >= 0 && v <= 20, d.noise = v;
    else if (option == "--seed") ok = v >= 0 && v <= 4294967295.0, d.seed = static_cast<uint32_t>(v);
    else return fail("unknown option " + option + " (see --help)");
    if (!ok) return fail(option + ": value " + text + " is out of range");
  }

  GrayPicture print;
  // dpi is passed by address, so loading has to come before the simulator is built with it.
  if (!loadSwipePrint(source, &print, &dpi, &error)) return fail(error);

  // The print is moved into the simulator and must not be used after this line.
  const sim::FlexSwipeSimulator simulator(std::move(print), dpi);
  sim::FlexSimulatedSwipe swipe;
  if (!simulator.Simulate(d, &swipe, &error)) return fail(error);
  SensorData sd;
  sim::fillFlexSensorData(swipe, &sd);
  // alt holds whole lines back to back, so its byte count divided by the line size is the number
  // of alternative lines.
  std::printf("%s flex swipe: %d lines, %zu alternative lines, direction %u, landing %.0f rows behind the tip\n",
              d.name.c_str(), swipe.lines, swipe.alt.size() / sim::kFlexLineBytes,
              static_cast<unsigned>(d.direction), swipe.truth.landing);
  // The capture is written first: if it fails, no truth picture is written, and if the truth
  // picture fails, the capture is already on disk. Each "wrote" line appears only after its file
  // succeeded.
  if (!outPath.empty()) {
    if (!sim::writeCaptureFile(sd, outPath, &error)) return fail(error);
    std::printf("wrote %s\n", outPath.c_str());
  }
  if (!truthPath.empty()) {
    GrayPicture truth;
    // The width is fixed by the sensor model, while the height follows the simulated swipe.
    truth.width = sim::kFlexOutputColumns;
    truth.height = swipe.truth.rows;
    truth.pixels = sim::flexMainSegmentTruth(swipe.truth);
    if (!writePgm(truthPath, truth, &error)) return fail(error);
    // Printed as rows x columns, so the height comes first.
    std::printf("wrote %s (%d x %d)\n", truthPath.c_str(), truth.height, truth.width);
  }
  return 0;
}

}  // namespace zel::tools
