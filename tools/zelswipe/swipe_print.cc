// SPDX-License-Identifier: LGPL-2.1-or-later
#include "swipe_print.h"

#include "image/png_file.h"

namespace zel::tools {

bool loadSwipePrint(const PrintSource& source, GrayPicture* print, double* dpi, std::string* error) {
  if (source.synth) {
    *print = sim::synthesiseFingerprint(source.synthesis);
  } else if (isPngFile(source.imagePath)) {
    double stated = 0;
    if (!readPng(source.imagePath, print, &stated, error)) return false;
    if (!source.dpiGiven && stated >= 100 && stated <= 2000) *dpi = stated;
  } else if (!readPgm(source.imagePath, print, error)) {
    return false;
  }
  return source.printPath.empty() || writePgm(source.printPath, *print, error);
}

}  // namespace zel::tools
