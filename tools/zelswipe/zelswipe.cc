// SPDX-License-Identifier: LGPL-2.1-or-later
// zelswipe: makes the raw capture a swipe sensor with a row of rate channels delivers when a
// finger is drawn over it, from a fingerprint picture (PGM) or a synthesised print.
//
//   zelswipe --synth 7 --profile normal -o swipe.zel --truth truth.pgm
//   zelswipe --image print.pgm --profile fast --offset 20 -o fast.zel --rebuilt fast.pgm
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "command_line_options.h"
#include "flex_swipe.h"
#include "swipe_print.h"
#include "image/pgm_file.h"
#include "image/png_file.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "simulator/capture_file.h"
#include "simulator/fidelity.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace {

using namespace zel;

// Printed to stderr when there are no arguments and to stdout for --help. The defaults it quotes
// for the resolution and the profile are set at the top of main, and the limits on the numeric
// options are checked there too, so a change to either place needs a look at the other.
const char kUsage[] =
    "usage: zelswipe [--construction ir] (--synth SEED | --image FILE [--dpi N]) [--profile NAME]\n"
    "                [options]\n"
    "                -o CAPTURE.zel [--truth TRUTH.pgm] [--print PRINT.pgm] [--rebuilt OUT.pgm]\n"
    "\n"
    "  --construction C    ir (default): the rate-channel sensor below; flex: the flex\n"
    "                      construction (FlexTapeID 8; zelswipe --construction flex --help)\n"
    "Print:\n"
    "  --synth SEED        synthesise a 500-dpi print from SEED (loop, whorl or arch)\n"
    "  --class NAME        with --synth: loop, whorl, arch or any (default any)\n"
    "  --image FILE        read a grey print, PGM or PNG (ridges dark)\n"
    "  --dpi N             resolution of --image (default: the PNG's own, else 500; other\n"
    "                      resolutions are resampled to 500)\n"
    "Swipe (a profile first, then any of these changes it):\n"
    "  --profile NAME      normal (default), accelerating, decelerating, pause, drop, surge,\n"
    "                      fast, too-fast, slow, too-slow, too-short, short-quick\n"
    "  --speed V           speed in position units per line (50 units = one 500-dpi row)\n"
    "  --speed2 V          second speed of a ramp or step\n"
    "  --shape S           constant, ramp (speed -> speed2, reached at the image line),\n"
    "                      step (speed2 once the tip passes --change), pause\n"
    "  --change C          channel of a step, or the channel a pause is measured from\n"
    "  --pause-lines N     still lines of a pause (it lies --pause-beyond U units past --change)\n"
    "  --pause-beyond U\n"
    "  --jitter J          relative speed wobble, e.g. 0.1\n"
    "  --land C            channel the tip lands beyond (default 26)\n"
    "  --land-beyond U     units beyond it (default 470)\n"
    "  --empty N           empty lines before the finger lands (default 30)\n"
    "  --still N           lines the finger rests before it moves (default 10)\n"
    "  --tail N            lines after the tip has passed the image line (default 100)\n"
    "  --offset COLS       finger sits COLS columns off the image line's centre\n"
    "  --pressure P        mean contact pressure (default 1)\n"
    "  --noise K           scales every noise source (default 1; 0 = none)\n"
    "  --seed N            noise draws and the sensor's fixed spreads (default 1)\n"
    "  --noise-seed N      this capture's noise draws alone (the sensor stays the seed's)\n"
    "  --flextape ID       sensor construction: 4 (default) or 6\n"
    "Output:\n"
    "  -o FILE             the raw capture file (.zel)\n"
    "  --truth FILE        ground truth PGM: what a perfect reconstruction would give\n"
    "  --print FILE        the print used (PGM), e.g. the synthesised one\n"
    "  --rebuilt FILE      run the reconstruction and write its image (PGM); prints the flags\n"
    "  --list-profiles     list the profiles and stop\n"
    "  -h, --help          this text; -V, --version: the version\n"
    "\n"
    "Sensor model (position units: 50 = one 500-dpi output row, 1 unit ~ 1.016 um):\n"
    "  * One image line of 240 columns at position 0; 26 rate channels along the swipe at the\n"
    "    construction's positions T[1..26] (FlexTapeID 4: 1510 ... 21822). E(t) is the\n"
    "    fingertip's distance beyond the image line at line t; the finger covers every position\n"
    "    up to E and is drawn over the image line tip last, so E falls and the edge walks from\n"
    "    channel 26 down to 1.\n"
    "  * All channels of line t share one exposure of a line period; E(t) is the tip at its\n"
    "    middle, so during the line the tip moves from (E(t-1) + E(t))/2 to (E(t) + E(t+1))/2.\n"
    "  * Rate channel c reads N + (K - N) g, g = clamp((E - S[c] + 50) / 200, 0, 1) averaged\n"
    "    over the exposure, with the switching point S[c] = (T[c-1] + T[c]) / 2. Skin\n"
    "    K = -108 + 160 p k[c] (k within 1 %); no skin N = -108 + o[c] + 30 exp(-(T[c] - T[1])\n"
    "    / 200), so channel 1 stays raised and an empty sensor reads edge 1. Pressure p swings\n"
    "    6 % and 3 % (170 and 53 lines). Noise sigma 1.5.\n"
    "  * The image line sees print row yTip + E/50 through a one-row aperture (rows smoothed\n"
    "    across 0.2/0.6/0.2) swept with the tip during the exposure: a trapezoid 1 + v/50 rows\n"
    "    long at v units per line, centred on E(t). Nothing lies in front of the tip: rows\n"
    "    before yTip read no skin. Column j reads -110 + 200 p a[j] (255 - G)/255 + b[j] +\n"
    "    noise (sigma 2): a ridge is high. The print's 3rd/97th percentiles are first mapped\n"
    "    to 30/235 (the sensor's gain).\n"
    "  * Time stamps: a 16-bit counter advancing round(i * 31.25), times 16: a 20-bit value\n"
    "    that wraps, steps of 496 and 512; tick parameter 500.\n"
    "  * Capture: 30 empty lines, the finger lands 470 units beyond channel 26, rests 10\n"
    "    lines, swipes, and 100 lines follow once the tip has passed the image line.\n"
    "  * Speed v units per line is v/50 rows per line; the reconstruction's speed figure is\n"
    "    2v. v >= 175.5 rejects (too fast), 100.5 ... 175 flags fast, 8 ... 14.5 flags slow,\n"
    "    below 8 rejects. A physical speed s mm/s at line period tau s is v = 984.25 s tau.\n"
    "  * Output row r of the reconstruction lies T[last channel] - 50 r behind the tip: a\n"
    "    full swipe gives 436 rows, first row farthest from the tip (a tip-up print comes out\n"
    "    upside down). The ground truth is the print through the same optics at those rows.\n";

// Returns the exit status so that an error path in main can be a single return statement. The 1
// differs from the 2 that main gives when it is called without arguments.
int fail(const std::string& message) {
  std::fprintf(stderr, "zelswipe: %s\n", message.c_str());
  return 1;
}

// Copies the truth's pixels into a picture that writePgm can take. The height is expectedRows as
// it stands, so the caller has to rule out zero or negative rows first.
GrayPicture truthPicture(const sim::GroundTruth& truth) {
  GrayPicture p;
  p.width = sim::kImageColumns;
  p.height = truth.expectedRows;
  p.pixels = truth.image;
  return p;
}

}  // namespace

// Goes through the options twice: first for the version and the construction, then for the rest of
// the rate-channel sensor's options. After that it builds the swipe description, loads the print,
// simulates the swipe, and writes the capture, the truth and the rebuilt image, in that order.
// Each step returns on failure, so a late error leaves the files already written in place.
int main(int argc, char** argv) {
  std::string outPath, truthPath, rebuiltPath, profile = "normal";
  tools::PrintSource source;
  // Stays at 500 unless --dpi sets it or, without --dpi, a PNG states a resolution that
  // loadSwipePrint accepts.
  double dpi = 500;
  std::string error;
  // Changes applied after the profile, in order.
  std::vector<std::pair<std::string, std::string>> changes;

  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // One option table for both constructions; the construction then takes what is its own.
  static const std::vector<tools::OptionSpec> kSpecs = {
      {"help", 'h'},          {"version", 'V'},        {"construction", 0, true}, {"list-profiles"},
      {"synth", 0, true},     {"class", 0, true},      {"image", 0, true},        {"dpi", 0, true},
      {"profile", 0, true},   {"output", 'o', true},   {"truth", 0, true},        {"print", 0, true},
      {"rebuilt", 0, true},   {"speed", 0, true},      {"speed2", 0, true},       {"shape", 0, true},
      {"change", 0, true},    {"pause-lines", 0, true}, {"pause-beyond", 0, true}, {"jitter", 0, true},
      {"land", 0, true},      {"land-beyond", 0, true}, {"empty", 0, true},       {"still", 0, true},
      {"tail", 0, true},      {"offset", 0, true},     {"pressure", 0, true},     {"noise", 0, true},
      {"seed", 0, true},      {"noise-seed", 0, true}, {"flextape", 0, true},     {"direction", 0, true},
      {"drift", 0, true},
  };
  tools::CommandLine line;
  {
    std::string parseError;
    if (!tools::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), kSpecs, &line, &parseError))
      return fail(parseError);
  }
  // Everything the tool needs comes in through options, so a stray word is refused rather than
  // ignored.
  if (!line.operands.empty()) return fail("unexpected argument " + line.operands[0] + " (see --help)");
  std::string construction = "ir";
  for (const auto& given : line.options) {
    // There is no early exit here, so the last --construction wins. --version does return at once,
    // even when the construction named beside it is invalid.
    if (given.name == "construction") construction = given.value;
    if (given.name == "version") {
      std::printf("%s\n", tools::versionLine("zelswipe").c_str());
      return 0;
    }
  }
  // Handed over before the second pass, so --help and the options that only flex takes reach
  // runFlexSwipe wherever they stand on the command line.
  if (construction == "flex") return tools::runFlexSwipe(line);
  if (construction != "ir") return fail("--construction must be ir or flex");
  for (const auto& given : line.options) {
    // The parsed names carry no dashes; they are put back because takePrintOption, the comparisons
    // below and the error messages use the dashed form.
    const std::string a = "--" + given.name;
    const char* v = given.value.c_str();
    if (a == "--construction" || a == "--version") {
      // taken above
    } else if (a == "--help") {
      // Options are handled in the order given, so a bad value ahead of --help, such as an unknown
      // --class, fails before the text is printed.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--list-profiles") {
      for (const auto& name : sim::profileNames()) std::printf("%s\n", name.c_str());
      return 0;
    } else if (const tools::PrintOptionUse use = tools::takePrintOption(a, v, &source, &dpi, &error);
               use != tools::PrintOptionUse::notPrint) {
      // A taken option needs nothing more, since its value is already in source or dpi. A refused
      // one has left its reason in error.
      if (use == tools::PrintOptionUse::refused) return fail(error);
    } else if (a == "--class") {
      // Copied into a std::string so that the comparisons below compare text and not pointers.
      const std::string c = v;
      if (c == "loop") source.synthesis.printClass = sim::PrintClass::Loop;
      else if (c == "whorl") source.synthesis.printClass = sim::PrintClass::Whorl;
      else if (c == "arch") source.synthesis.printClass = sim::PrintClass::Arch;
      else if (c == "any") source.synthesis.printClass = sim::PrintClass::Any;
      else return fail("--class must be loop, whorl, arch or any");
    } else if (a == "--profile") {
      // Only the name is checked here. The description is filled after the loop, so the last
      // --profile given is the one that counts.
      if (!sim::profileByName(v, nullptr)) return fail("unknown profile (see --list-profiles)");
      profile = v;
    } else if (a == "--output") {
      outPath = v;
    } else if (a == "--truth" || a == "--print" || a == "--rebuilt") {
      (a == "--truth" ? truthPath : a == "--print" ? source.printPath : rebuiltPath) = v;
    } else if (a == "--direction" || a == "--drift") {
      // The shared option table lets the parser accept these two, so they are refused by name here
      // instead of ending up among the profile changes.
      return fail(a + " is an option of --construction flex");
    } else {
      // Held back until the profile is loaded, so the order on the command line does not matter:
      // --speed 300 --profile slow still swipes at 300. An option added to kSpecs without a branch
      // in this loop also lands here and needs one in the loop over changes.
      changes.emplace_back(a, given.value);
    }
  }
  if (!tools::checkPrintSource(source, &error)) return fail(error);
  // Checked before the print is loaded, so a run without any output stops before the costly work.
  if (outPath.empty() && truthPath.empty() && rebuiltPath.empty() && source.printPath.empty())
    return fail("nothing to write: give -o, --truth, --print or --rebuilt");

  sim::SwipeDescription d;
  // The result needs no check for a name given by the user, which has already passed in the option
  // loop. This must come before the changes, which overwrite single fields of the profile.
  sim::profileByName(profile, &d);
  // Applied in the order given, so the later of two settings of the same field wins.
  for (const auto& [option, text] : changes) {
    // The one change whose value is a word; the continue below keeps it away from the number
    // parsing.
    if (option == "--shape") {
      if (text == "constant") d.shape = sim::SpeedShape::Constant;
      else if (text == "ramp") d.shape = sim::SpeedShape::Ramp;
      else if (text == "step") d.shape = sim::SpeedShape::Step;
      else if (text == "pause") d.shape = sim::SpeedShape::Pause;
      else return fail("--shape must be constant, ramp, step or pause");
      continue;
    }
    double v = 0;
    if (!tools::parseNumber(text, &v)) return fail(option + " needs a number");
    // Stores v only if it is a whole number from lo to hi, and leaves the field alone otherwise.
    // The range test comes first so that the cast to int is applied to a value that fits. For
    // --change, 12 passes, 12.5 fails because the cast gives 12, and 27 is over the limit of 26.
    auto whole = [&](int lo, int hi, int* field) -> bool {
      if (v < lo || v > hi || v != static_cast<int>(v)) return false;
      *field = static_cast<int>(v);
      return true;
    };
    bool ok = true;
    // The comma ends the assignment to ok, so the speed is stored even when the test fails; the
    // check after the chain then returns before d is used. At 50 units to a row, the limit of 5000
    // is 100 rows per line.
    if (option == "--speed") ok = v >= 0 && v <= 5000, d.speed = v;
    else if (option == "--speed2") ok = v >= 0 && v <= 5000, d.speed2 = v;
    else if (option == "--change") ok = whole(1, 26, &d.changeChannel);
    else if (option == "--pause-lines") ok = whole(0, 4000, &d.pauseLines);
    else if (option == "--pause-beyond") ok = std::abs(v) < 30000, d.pauseBeyond = v;
    else if (option == "--jitter") ok = v >= 0 && v <= 1, d.jitter = v;
    else if (option == "--land") ok = whole(1, 26, &d.landingChannel);
    else if (option == "--land-beyond") ok = std::abs(v) < 30000, d.landingBeyond = v;
    else if (option == "--empty") ok = whole(0, 4000, &d.emptyLines);
    else if (option == "--still") ok = whole(0, 4000, &d.stillLines);
    else if (option == "--tail") ok = whole(0, 4000, &d.tailLines);
    else if (option == "--offset") ok = whole(-240, 240, &d.sidewaysOffset);
    else if (option == "--pressure") ok = v > 0 && v <= 2, d.pressure = v;
    else if (option == "--noise") ok = v >= 0 && v <= 20, d.noise = v;
    else if (option == "--seed") ok = v >= 0 && v <= 4294967295.0, d.seed = static_cast<uint32_t>(v);
    else if (option == "--noise-seed") ok = v >= 0 && v <= 4294967295.0, d.noiseSeed = static_cast<uint32_t>(v);
    else if (option == "--flextape") {
      // whole writes an int while flexTapeID has 16 bits, so the value passes through a local. The
      // limit of 65535 makes the narrowing lossless. Whether a sensor construction exists for the
      // number is not checked here.
      int id = 0;
      ok = whole(0, 65535, &id);
      d.flexTapeID = static_cast<uint16_t>(id);
    } else return fail("unknown option " + option + " (see --help)");
    // Shared by all the numeric branches above, so a new one only has to set ok.
    if (!ok) return fail(option + ": value " + text + " is out of range");
  }

  GrayPicture print;
  // Has to run before the simulator is built, because it may replace dpi with the PNG's own
  // resolution. It also writes the --print file, so that file exists even if the simulation then
  // fails.
  if (!tools::loadSwipePrint(source, &print, &dpi, &error)) return fail(error);

  // The print is moved in and must not be used after this line; the outputs below take their
  // pixels from swipe and sd.
  const sim::SwipeSimulator simulator(std::move(print), dpi);
  sim::SimulatedSwipe swipe;
  if (!simulator.Simulate(d, &swipe, &error)) return fail(error);
  SensorData sd;
  // The capture file and the reconstruction both start from this one sd, so --rebuilt shows what
  // the written capture holds.
  sim::fillSensorData(swipe, &sd);
  std::printf("%s swipe: %d lines, FlexTapeID %u, tip past the image line at line %d, %d rows expected\n",
              d.name.c_str(), swipe.lines, static_cast<unsigned>(d.flexTapeID), swipe.truth.imageLineCross,
              swipe.truth.expectedRows);
  // Written ahead of the reconstruction, which is handed the same sd and has its image, status and
  // flags read back from it.
  if (!outPath.empty()) {
    if (!sim::writeCaptureFile(sd, outPath, &error)) return fail(error);
    std::printf("wrote %s\n", outPath.c_str());
  }
  if (!truthPath.empty()) {
    // Not an error: the run says so, writes no truth file, goes on to --rebuilt and can still exit
    // with 0.
    if (swipe.truth.expectedRows <= 0) {
      std::printf("no ground truth: the tip landed below every channel\n");
    } else {
      if (!writePgm(truthPath, truthPicture(swipe.truth), &error)) return fail(error);
      std::printf("wrote %s (%d x 240)\n", truthPath.c_str(), swipe.truth.expectedRows);
    }
  }
  if (!rebuiltPath.empty()) {
    ImageProcessingEngine engine;
    engine.ResetApplied(sd, -1);
    engine.GetProcessedSensorData(sd);
    const int rows = static_cast<int>(sd.ImageData().Rows());
    // Printed before the image is looked at, so a swipe that gives no rows still shows its status
    // and flags.
    std::printf("rebuilt: status %u, quality flags 0x%08x, %d rows\n", sd.GetStatus(),
                sd.GetQualityFlags(), rows);
    // The picture and the comparison below both assume rows of kImageColumns bytes, and
    // measureFidelity is given only a pointer and a row count. With no rows or another width, no
    // file is written and the exit status stays 0.
    if (rows > 0 && sd.ImageData().Cols() == sim::kImageColumns) {
      GrayPicture out;
      out.width = sim::kImageColumns;
      out.height = rows;
      out.pixels = sim::processedImageBytes(sd);
      if (!writePgm(rebuiltPath, out, &error)) return fail(error);
      // Compares with the truth held in memory, so the figures come out whether or not --truth was
      // given.
      const sim::Fidelity f = sim::measureFidelity(out.pixels.data(), rows, swipe.truth);
      std::printf("wrote %s; against the ground truth: NCC %.3f, block NCC %.3f, shift %d\n",
                  rebuiltPath.c_str(), f.ncc, f.blockNcc, f.shift);
    }
  }
  return 0;
}
