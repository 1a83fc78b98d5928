// SPDX-License-Identifier: LGPL-2.1-or-later
#include "swipe_print.h"

#include "command_line_options.h"
#include "image/png_file.h"

namespace zel::tools {

// A notPrint result leaves *source, *dpi and *error alone, so the caller can go on to try the
// option as one of its own.
PrintOptionUse takePrintOption(const std::string& option, const std::string& value, PrintSource* source,
                               double* dpi, std::string* error) {
  if (option == "--synth") {
    double seed = 0;
    if (!parseNumber(value, &seed) || seed < 0) {
      *error = "--synth needs a seed (a whole number)";
      return PrintOptionUse::refused;
    }
    source->synth = true;
    source->synthesis.seed = static_cast<uint32_t>(seed);
  } else if (option == "--image") {
    source->imagePath = value;
  } else if (option == "--dpi") {
    if (!parseNumber(value, dpi) || *dpi < 100 || *dpi > 2000) {
      *error = "--dpi needs a resolution";
      return PrintOptionUse::refused;
    }
    // Kept apart from *dpi so that loadSwipePrint can tell a given 500 from a default of 500, and
    // lets no PNG override the former.
    source->dpiGiven = true;
  } else {
    return PrintOptionUse::notPrint;
  }
  return PrintOptionUse::taken;
}

bool checkPrintSource(const PrintSource& source, std::string* error) {
  // Equal means exactly one source: synth with an empty path, or a path without synth.
  if (source.synth == source.imagePath.empty()) return true;
  *error = "give either --synth SEED or --image FILE";
  return false;
}

bool loadSwipePrint(const PrintSource& source, GrayPicture* print, double* dpi, std::string* error) {
  if (source.synth) {
    *print = sim::synthesiseFingerprint(source.synthesis);
  } else if (isPngFile(source.imagePath)) {
    double stated = 0;
    if (!readPng(source.imagePath, print, &stated, error)) return false;
    // A PNG's resolution counts only within the range --dpi accepts; a stated 72, for one, leaves
    // *dpi as it was.
    if (!source.dpiGiven && stated >= 100 && stated <= 2000) *dpi = stated;
  } else if (!readPgm(source.imagePath, print, error)) {
    return false;
  }
  // An empty printPath ends this with success before writePgm is reached.
  return source.printPath.empty() || writePgm(source.printPath, *print, error);
}

}  // namespace zel::tools
