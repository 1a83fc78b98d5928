// SPDX-License-Identifier: LGPL-2.1-or-later
// zelfeatures: runs the library's fingerprint feature extraction on one picture and prints its
// quality, verdict, singular points and minutiae; optionally writes the binarised picture and
// an overlay of the features on the print.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line_options.h"
#include "feature_report.h"
#include "image/features/binarize_image.h"
#include "image/features/geometry.h"
#include "image/pgm_file.h"
#include "overlay.h"
#include "picture_io.h"

namespace {

using namespace zel;

// Takes one picture from the command line to a report. main lets parse fill the Options, reads the
// picture, has binarizeImage work on a copy of the pixels, and turns its results into a
// FeatureReport and a list of markers. Those results lie on a working grid with its own size, so
// toPicture moves each position back to picture pixels. The report is printed before the optional
// pictures are written, so a failed output file does not cost the user the report.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitInput = 3;   // unreadable picture or unusable size / resolution
constexpr int kExitOutput = 4;  // an output file could not be written

// Goes to stdout when asked for with --help and to stderr when the picture is missing.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zelfeatures [options] PICTURE\n"
               "Finds the minutiae and singular points of a fingerprint picture (8-bit PGM or PNG).\n"
               "  -d, --dpi N            resolution of the picture (default: the one a PNG states,\n"
               "                         else 500; 50 to 5000)\n"
               "  -j, --json             print JSON instead of text\n"
               "  -b, --binarised FILE   write the binarised ridge picture (PGM)\n"
               "  -O, --overlay FILE     write the print with its features drawn on it (FILE ends\n"
               "                         in .png or .ppm)\n"
               "  -h, --help             this text\n"
               "  -V, --version          the version\n"
               "Exit codes: 0 done, 2 wrong command line, 3 unreadable or unusable picture,\n"
               "4 an output file could not be written.\n"
               "Positions are in the picture's pixels; directions in degrees clockwise from the\n"
               "x axis (y points down); quality 0 is best.\n");
}

// dpiGiven tells an explicit --dpi 500 from the default, which a resolution stated in the file may
// replace. An empty binarised or overlay means that picture is not wanted.
struct Options {
  std::string input;
  int dpi = 500;
  bool dpiGiven = false;
  bool json = false;
  std::string binarised;
  std::string overlay;
};

bool parseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number, so "500x" and "-1" fail and *value keeps its old content.
  // Text too large for a long comes back from strtol as LONG_MAX and fails the upper limit, which
  // also keeps the cast to int in range. The limit of 50 to 5000 dpi is checked later, by the
  // extraction.
  if (end == text.c_str() || *end != '\0' || v < 0 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

// 0 when parsed; otherwise the exit code.
int parse(int argc, char** argv, Options* options) {
  // "binarized" is a second spelling without a short letter; the loop below stores both in the
  // same field.
  static const std::vector<tools::OptionSpec> kSpecs = {
      {"help", 'h'}, {"version", 'V'}, {"json", 'j'}, {"dpi", 'd', true},
      {"binarised", 'b', true}, {"binarized", 0, true}, {"overlay", 'O', true},
  };
  tools::CommandLine line;
  std::string error;
  if (!tools::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), kSpecs, &line, &error)) {
    std::fprintf(stderr, "zelfeatures: %s\n", error.c_str());
    return kExitUsage;
  }
  // Options take effect in the order given, so a repeated one overrides the earlier. A bad --dpi
  // value before --help ends the run with a usage error.
  for (const tools::GivenOption& given : line.options) {
    const std::string& name = given.name;
    if (name == "help") {
      usage(stdout);
      // Ends the program here, so --help and --version need no picture.
      std::exit(kExitOk);
    } else if (name == "version") {
      std::printf("%s\n", tools::versionLine("zelfeatures").c_str());
      std::exit(kExitOk);
    } else if (name == "json") {
      options->json = true;
    } else if (name == "dpi") {
      if (!parseInt(given.value, &options->dpi)) {
        std::fprintf(stderr, "zelfeatures: bad --dpi value %s\n", given.value.c_str());
        return kExitUsage;
      }
      options->dpiGiven = true;
    } else if (name == "binarised" || name == "binarized") {
      options->binarised = given.value;
    } else if (name == "overlay") {
      // Refused before any work, rather than a picture written under a name that lies.
      if (!tools::isColourPictureName(given.value)) {
        std::fprintf(stderr, "zelfeatures: --overlay %s: the overlay is written as .png or .ppm only\n",
                     given.value.c_str());
        return kExitUsage;
      }
      options->overlay = given.value;
    }
  }
  if (line.operands.size() > 1) {
    std::fprintf(stderr, "zelfeatures: only one picture at a time\n");
    return kExitUsage;
  }
  if (line.operands.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  options->input = line.operands[0];
  return 0;
}

// A working-grid coordinate in the picture's pixels (the inverse of the nearest-neighbour
// sampling: the centre of the picture pixels that map onto it).
int toPicture(int work, int workSide, int side) {
  // With 1000 picture pixels on a grid of 500, position 10 gives (10 * 1000 + 500) / 500 = 21, one
  // of the two pixels, 20 and 21, that map onto it. The product is formed in 64 bits so that it
  // cannot overflow an int.
  const int v = static_cast<int>((static_cast<int64_t>(work) * side + side / 2) / workSide);
  // Matters only for a position past the grid's last cell: 500 on that grid would give 1001 and is
  // held at 999.
  return v < side ? v : side - 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = parse(argc, argv, &options); code != 0) return code;

  GrayPicture picture;
  std::string error;
  // Stays 0 when the file states no resolution; the tests below take 0 as unknown.
  int fileDpi = 0;
  if (!tools::readGreyPicture(options.input, &picture, &fileDpi, &error)) {
    // The reader's reason names the file already.
    std::fprintf(stderr, "zelfeatures: %s\n", error.c_str());
    return kExitInput;
  }
  // The resolution the file states is the picture's own, unless the command line says better.
  if (!options.dpiGiven && fileDpi > 0) options.dpi = fileDpi;

  features::ExtractionContext context;
  auto detail = std::make_unique<features::BinarizeDetail>();
  // The binarised picture comes back in this buffer, so it starts as a copy: the overlay still
  // needs the grey pixels in picture.
  std::vector<uint8_t> binary = picture.pixels;
  const int32_t status = features::binarizeImage(
      static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), binary.data(),
      static_cast<uint32_t>(options.dpi), nullptr, 0, nullptr, &context, detail.get());
  // Only the two refusals, of resolution and of size, end the run. With another status there are
  // results to report, even if the verdict is a fail.
  if (status == features::kBinarizeBadResolution) {
    std::fprintf(stderr, "zelfeatures: %d dpi is outside 50 to 5000\n", options.dpi);
    return kExitInput;
  }
  if (status == features::kBinarizeBadSize) {
    std::fprintf(stderr,
                 "zelfeatures: %s: %d x %d pixels at %d dpi is outside 16 to 2048 pixels a side "
                 "at 500 dpi\n",
                 options.input.c_str(), picture.width, picture.height, options.dpi);
    return kExitInput;
  }
  // Can differ only when --dpi was given, since otherwise the file's value was adopted above. The
  // note goes to stderr so that JSON on stdout stays parseable.
  if (fileDpi > 0 && fileDpi != options.dpi) {
    std::fprintf(stderr, "zelfeatures: note: the file says %d dpi; extracted at %d dpi (--dpi)\n", fileDpi,
                 options.dpi);
  }

  // A reference into detail, which therefore has to stay alive until the markers and the report
  // are filled.
  const features::ExtractionResult& result = detail->result;
  const int ww = detail->width;
  const int wh = detail->height;
  tools::FeatureReport report;
  report.file = options.input;
  report.width = picture.width;
  report.height = picture.height;
  report.dpi = options.dpi;
  report.workWidth = ww;
  report.workHeight = wh;
  report.quality = detail->extras.quality;
  // Just kBinarizeOk counts as a pass. A failed verdict shows in the report, not in the exit code,
  // which stays 0.
  report.passed = status == features::kBinarizeOk;
  report.ridgeCoverage = result.ridgeCoverage;
  std::vector<tools::Marker> markers;
  for (int i = 0; i < result.singularCount; ++i) {
    const int x = toPicture(result.sx[i], ww, picture.width);
    const int y = toPicture(result.sy[i], wh, picture.height);
    // A positive index is a core; zero or a negative one is counted as a delta.
    const bool core = result.sidx[i] > 0;
    // Directions come in units of 1.5 degrees: 60 is reported as 90.0. The marker below keeps the
    // raw unit because the overlay converts it itself. The closing 0 fills the quality field,
    // which singular points do not use.
    report.singularPoints.push_back({x, y, result.sdir[i] * 1.5, core ? "core" : "delta", 0});
    markers.push_back({x, y, result.sdir[i], core ? tools::Marker::Core : tools::Marker::Delta});
  }
  for (int i = 0; i < result.minutiaeCount; ++i) {
    const int x = toPicture(result.x[i], ww, picture.width);
    const int y = toPicture(result.y[i], wh, picture.height);
    // Type 0 is an ending; any other value is shown as a bifurcation.
    const bool ending = result.type[i] == 0;
    report.minutiae.push_back(
        {x, y, result.direction[i] * 1.5, ending ? "ending" : "bifurcation", result.quality[i]});
    markers.push_back(
        {x, y, result.direction[i], ending ? tools::Marker::Ending : tools::Marker::Bifurcation});
  }
  if (options.json) {
    tools::printJson(stdout, report);
  } else {
    tools::printText(stdout, report);
  }

  // A failed binarised picture does not stop the overlay from being tried; either failure leaves
  // exit code 4.
  int code = kExitOk;
  if (!options.binarised.empty()) {
    GrayPicture out;
    out.width = picture.width;
    out.height = picture.height;
    out.pixels = binary;
    if (!writePgm(options.binarised, out, &error)) {
      std::fprintf(stderr, "zelfeatures: %s: %s\n", options.binarised.c_str(), error.c_str());
      code = kExitOutput;
    }
  }
  if (!options.overlay.empty()) {
    // The usable area, sampled back to the picture as the binarised image is.
    std::vector<uint8_t> usable(picture.pixels.size(), 1);
    const std::vector<uint8_t>& m = detail->extras.orientation;
    // If the mask does not match the working grid, usable keeps its ones and nothing is tinted.
    if (m.size() == static_cast<size_t>(ww) * wh) {
      for (int y = 0; y < picture.height; ++y) {
        // Maps picture rows to grid rows by rounding down: with 1000 rows on a grid of 500, row 21
        // reads grid row 10, the reverse of the toPicture example. Columns work the same way.
        const size_t wy = static_cast<size_t>(y) * wh / picture.height;
        for (int x = 0; x < picture.width; ++x) {
          const size_t wx = static_cast<size_t>(x) * ww / picture.width;
          // The mask bit marks a cell as unusable, so it is inverted here: 1 means usable, as
          // drawOverlay expects.
          usable[static_cast<size_t>(y) * picture.width + x] =
              (m[wy * ww + wx] & features::kMaskBit) == 0;
        }
      }
    }
    const tools::ColourPicture overlay = tools::drawOverlay(picture, usable, markers);
    if (!tools::writeColourPicture(options.overlay, overlay, &error)) {
      std::fprintf(stderr, "zelfeatures: %s: %s\n", options.overlay.c_str(), error.c_str());
      code = kExitOutput;
    }
  }
  return code;
}
