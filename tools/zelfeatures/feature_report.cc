// SPDX-License-Identifier: LGPL-2.1-or-later
#include "feature_report.h"

namespace zel::tools {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (overlong forms, surrogates and values past
// U+10FFFF are not well formed), or 0.
size_t utf8SequenceLength(const std::string& s, size_t i) {
  // char may be signed, in which case 0xC3 would compare as a negative number; the ranges below
  // need 0..255.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  // These bounds apply to the second byte only; later bytes are held to 80..BF in the loop.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so the leads start at C2. E0 needs a second byte
  // from A0 and F0 one from 90, for the same reason; ED stops at 9F before the surrogates, and F4
  // at 8F, the end of Unicode.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  // A sequence cut off by the end of the string, such as a final lone C3, is malformed. This must
  // come before the reads below.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // File names are bytes; JSON is UTF-8: a byte that starts no well-formed sequence
      // becomes U+FFFD.
      const size_t n = utf8SequenceLength(s, i);
      // Only the one bad byte is used up, and decoding resumes at the next: E2 82 41 gives two
      // replacements and then A.
      if (n == 0) {
        out += "\\ufffd";
      } else {
        out.append(s, i, n);
        // The loop's own ++i makes the last step, so n - 1 is added here.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The name and types are printed as they are, without the escaping that printJson applies.
void printText(std::FILE* out, const FeatureReport& r) {
  std::fprintf(out, "file: %s\n", r.file.c_str());
  std::fprintf(out, "size: %d x %d at %d dpi (extracted at 500 dpi as %d x %d)\n", r.width,
               r.height, r.dpi, r.workWidth, r.workHeight);
  std::fprintf(out, "quality: %d (0 best, 255 worst)\n", r.quality);
  std::fprintf(out, "verdict: %s\n", r.passed ? "pass" : "fail");
  std::fprintf(out, "ridge coverage: %d / 255\n", r.ridgeCoverage);
  std::fprintf(out, "singular points: %zu\n", r.singularPoints.size());
  for (const auto& p : r.singularPoints) {
    // 11 is the length of "bifurcation", the longest type name, so the columns line up here and in
    // the minutiae list.
    std::fprintf(out, "  %-11s x=%-4d y=%-4d direction=%6.1f deg\n", p.type.c_str(), p.x, p.y,
                 p.directionDegrees);
  }
  std::fprintf(out, "minutiae: %zu\n", r.minutiae.size());
  for (const auto& m : r.minutiae) {
    std::fprintf(out, "  %-11s x=%-4d y=%-4d direction=%6.1f deg quality=%d\n", m.type.c_str(),
                 m.x, m.y, m.directionDegrees, m.quality);
  }
}

void printJson(std::FILE* out, const FeatureReport& r) {
  std::fprintf(out, "{\n  \"file\": %s,\n", jsonString(r.file).c_str());
  std::fprintf(out, "  \"width\": %d,\n  \"height\": %d,\n  \"dpi\": %d,\n", r.width, r.height,
               r.dpi);
  std::fprintf(out, "  \"work_width\": %d,\n  \"work_height\": %d,\n", r.workWidth, r.workHeight);
  std::fprintf(out, "  \"quality\": %d,\n  \"verdict\": \"%s\",\n  \"ridge_coverage\": %d,\n",
               r.quality, r.passed ? "pass" : "fail", r.ridgeCoverage);
  std::fprintf(out, "  \"singular_points\": [");
  // The comma goes before each item but the first, so none trails the last. %.1f follows the
  // locale's decimal sign: LC_NUMERIC must stay "C" for the numbers to be valid JSON.
  for (size_t i = 0; i < r.singularPoints.size(); ++i) {
    const auto& p = r.singularPoints[i];
    std::fprintf(out, "%s\n    {\"x\": %d, \"y\": %d, \"direction_deg\": %.1f, \"type\": %s}",
                 i == 0 ? "" : ",", p.x, p.y, p.directionDegrees, jsonString(p.type).c_str());
  }
  // An empty list closes on the same line as []; otherwise the bracket gets its own line.
  std::fprintf(out, "%s],\n", r.singularPoints.empty() ? "" : "\n  ");
  std::fprintf(out, "  \"minutiae\": [");
  for (size_t i = 0; i < r.minutiae.size(); ++i) {
    const auto& m = r.minutiae[i];
    std::fprintf(out,
                 "%s\n    {\"x\": %d, \"y\": %d, \"direction_deg\": %.1f, \"type\": %s, "
                 "\"quality\": %d}",
                 i == 0 ? "" : ",", m.x, m.y, m.directionDegrees, jsonString(m.type).c_str(),
                 m.quality);
  }
  std::fprintf(out, "%s]\n}\n", r.minutiae.empty() ? "" : "\n  ");
}

}  // namespace zel::tools
