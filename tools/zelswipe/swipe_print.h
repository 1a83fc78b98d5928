// SPDX-License-Identifier: LGPL-2.1-or-later
// The print zelswipe swipes, for both constructions: synthesised from a seed, or read from a
// PGM or PNG picture (a PNG's stated resolution counts unless --dpi was given), and written
// out as PGM when asked.
#pragma once

#include <string>

#include "image/pgm_file.h"
#include "simulator/fingerprint_synthesiser.h"

namespace zel::tools {

struct PrintSource {
  bool synth = false;
  sim::SynthesisOptions synthesis;
  std::string imagePath;
  bool dpiGiven = false;
  std::string printPath;  // where to write the print used; empty: nowhere
};

// What takePrintOption did with an option.
enum class PrintOptionUse { notPrint,
                            taken,
                            refused };

// Takes --synth, --image and --dpi (option with its dashes) into *source and *dpi; any other
// option is notPrint. A refused value leaves the reason in *error.
PrintOptionUse takePrintOption(const std::string& option, const std::string& value, PrintSource* source,
                               double* dpi, std::string* error);

// The print comes from exactly one of --synth and --image. False with the reason.
bool checkPrintSource(const PrintSource& source, std::string* error);

// Fills *print and, for a PNG without --dpi, *dpi. False with a reason.
bool loadSwipePrint(const PrintSource& source, GrayPicture* print, double* dpi, std::string* error);

}  // namespace zel::tools
