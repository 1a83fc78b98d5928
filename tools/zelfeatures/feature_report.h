// SPDX-License-Identifier: LGPL-2.1-or-later
// The features of one picture, in the picture's own pixels, as text or JSON.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zel::tools {

struct ReportedPoint {
  int x;
  int y;
  double directionDegrees;  // clockwise from the x axis, y pointing down
  std::string type;         // "ending", "bifurcation", "core", "delta"
  int quality;              // minutiae: 0..255, 0 best; singular points: unused
};

struct FeatureReport {
  std::string file;
  int width = 0;
  int height = 0;
  int dpi = 0;
  int workWidth = 0;  // the 500-dpi grid the extraction ran on
  int workHeight = 0;
  int quality = 255;  // 0..255, lower is better
  bool passed = false;
  int ridgeCoverage = 0;
  std::vector<ReportedPoint> singularPoints;
  std::vector<ReportedPoint> minutiae;
};

void printText(std::FILE* out, const FeatureReport& report);
void printJson(std::FILE* out, const FeatureReport& report);

// s as a JSON string literal, quotes included.
// Bytes that are not well-formed UTF-8 come out as U+FFFD, so the JSON is valid for any name.
std::string jsonString(const std::string& s);

}  // namespace zel::tools
