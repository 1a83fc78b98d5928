// SPDX-License-Identifier: LGPL-2.1-or-later
// The tools as a user runs them: for each wrong command line or input, the exit code and the
// first line of what the tool says; --help and --version on standard output; zelfeatures'
// JSON for a file name that is not UTF-8, its refusal of an overlay it cannot write, and the
// resolution a PNG states.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/pgm_file.h"
#include "image/png_file.h"
#include "simulator/fingerprint_synthesiser.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* program;
  std::vector<std::string> args;
  int exitCode;
  std::string firstLine;  // what the first line of the output begins with
};

std::string firstLineOf(const std::string& text) { return text.substr(0, text.find('\n')); }

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& a : c.args) words += " " + a;
    SCOPED_TRACE(std::string(c.program) + words);
    // What a run that succeeds says (help, version) is on standard output alone.
    const test::ProgramRun run = test::runProgram(
        c.program, c.args, {}, 30000, c.exitCode == 0 ? test::Output::captureStdout : test::Output::capture);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(firstLineOf(run.output).rfind(c.firstLine, 0), 0u) << run.output;
  }
}

TEST(ToolErrors, CommandLinesWithoutAService) {
  const std::string version = std::string(" ") + ZEL_PROJECT_VERSION;
  const std::string shortPgm = test::scratchDir() + "/short.pgm";
  std::ofstream(shortPgm, std::ios::binary) << "P5\n3 3\n255\nab";
  runCases({
      {ZEL_CAPTURE_TOOL, {"--help"}, 0, "Usage: zelcapture"},
      {ZEL_CAPTURE_TOOL, {"-V"}, 0, "zelcapture" + version},
      {ZEL_CAPTURE_TOOL, {"--frobnicate"}, 1, "zelcapture: unknown option --frobnicate"},
      {ZEL_CAPTURE_TOOL, {"-qz"}, 1, "zelcapture: unknown option -z"},
      {ZEL_CAPTURE_TOOL, {"--timeout"}, 1, "zelcapture: --timeout needs a value"},
      {ZEL_CAPTURE_TOOL, {"--timeout=soon"}, 1, "zelcapture: not a time-out in seconds"},
      {ZEL_CAPTURE_TOOL, {"--raw=yes"}, 1, "zelcapture: --raw takes no value"},
      {ZEL_CAPTURE_TOOL, {"picture"}, 1, "zelcapture: unexpected argument picture"},
      {ZEL_FEATURES_TOOL, {"--help"}, 0, "usage: zelfeatures"},
      {ZEL_FEATURES_TOOL, {"--version"}, 0, "zelfeatures" + version},
      {ZEL_FEATURES_TOOL, {"--bogus", "p.pgm"}, 2, "zelfeatures: unknown option --bogus"},
      {ZEL_FEATURES_TOOL, {"--dpi=x", "p.pgm"}, 2, "zelfeatures: bad --dpi value x"},
      {ZEL_FEATURES_TOOL, {"p.pgm", "--overlay"}, 2, "zelfeatures: --overlay needs a value"},
      {ZEL_FEATURES_TOOL, {"--overlay=o.jpg", "p.pgm"}, 2, "zelfeatures: --overlay o.jpg: the overlay is written"},
      {ZEL_FEATURES_TOOL, {"a.pgm", "b.pgm"}, 2, "zelfeatures: only one picture at a time"},
      {ZEL_FEATURES_TOOL, {"/nonexistent/p.pgm"}, 3, "zelfeatures: cannot open /nonexistent/p.pgm"},
      // The reason names the file once.
      {ZEL_FEATURES_TOOL, {shortPgm}, 3, "zelfeatures: " + shortPgm + ": PGM pixel data is short"},
      {ZEL_SERVICE_EXECUTABLE, {"--help"}, 0, "usage: zelFPService"},
      {ZEL_SERVICE_EXECUTABLE, {"--version"}, 0, "zelFPService" + version},
      // The client's help is the usage, not a command sent to a service.
      {ZEL_SERVICE_EXECUTABLE, {"ctl", "--help"}, 0, "usage: zelFPService"},
      {ZEL_SERVICE_EXECUTABLE, {"ctl", "--bogus", "ping"}, 2, "zelFPService: unknown option --bogus"},
      {ZEL_SERVICE_EXECUTABLE, {"ctl", "--control"}, 2, "zelFPService: --control needs a value"},
      {ZEL_SERVICE_EXECUTABLE, {"ctl", "--control=" + test::scratchDir() + "/none", "ping"}, 1,
       "zelFPService: no answer on"},
      {ZEL_SERVICE_EXECUTABLE, {"--units"}, 2, "zelFPService: --units needs a value"},
      {ZEL_SERVICE_EXECUTABLE, {"--kinds=plain"}, 2, "zelFPService: unknown option --kinds"},
      {ZEL_SERVICE_EXECUTABLE, {"register", "--account"}, 2, "zelFPService: --account needs a value"},
  });
}

// A synthesised print as a PNG that states its resolution.
std::string printAsPng(const std::string& path, uint32_t dpi) {
  sim::SynthesisOptions options;
  options.seed = 3;
  const GrayPicture print = sim::synthesiseFingerprint(options);
  std::string error;
  EXPECT_TRUE(writePng(path, print.pixels.data(), static_cast<uint32_t>(print.width),
                       static_cast<uint32_t>(print.height), 1, dpi, dpi, &error))
      << error;
  return path;
}

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool wellFormedUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if (b(i + k) < 0x80 || b(i + k) > 0xBF) return false;
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
        (c == 0xF4 && b(i + 1) > 0x8F))
      return false;
    i += n;
  }
  return true;
}

TEST(ToolErrors, ZelfeaturesJsonIsUtf8ForAnyFileName) {
  const std::string dir = test::scratchDir();
  // A stray continuation byte, a truncated sequence, an overlong slash and a surrogate; the
  // one well-formed character stays as it is.
  const std::string name = dir + "/print-\x80-\xC3-\xC0\xAF-\xED\xA0\x80-\xC3\xA9.png";
  printAsPng(name, 500);
  const test::ProgramRun run = test::runProgram(ZEL_FEATURES_TOOL, {"--json", name}, {}, 30000, test::Output::capture);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(wellFormedUtf8(run.output)) << run.output;
  EXPECT_NE(run.output.find("print-\\ufffd-\\ufffd-\\ufffd\\ufffd-\\ufffd\\ufffd\\ufffd-\xC3\xA9.png"), std::string::npos)
      << run.output;
}

TEST(ToolErrors, ZelfeaturesTakesThePngsResolutionUnlessTold) {
  const std::string png = printAsPng(test::scratchDir() + "/at400.png", 400);
  test::ProgramRun run = test::runProgram(ZEL_FEATURES_TOOL, {png});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(" at 400 dpi"), std::string::npos) << run.output;
  run = test::runProgram(ZEL_FEATURES_TOOL, {"-d", "500", png});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(" at 500 dpi"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("the file says 400 dpi"), std::string::npos) << run.output;

  // A refused overlay name costs nothing: no file under it, none under any other name.
  const std::string jpg = test::scratchDir() + "/overlay.jpg";
  run = test::runProgram(ZEL_FEATURES_TOOL, {"--overlay", jpg, png});
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_FALSE(fs::exists(jpg));
}

}  // namespace
}  // namespace zel
