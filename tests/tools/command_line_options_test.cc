// SPDX-License-Identifier: LGPL-2.1-or-later
// The tools' one command line: what it accepts, in what order it hands options over, and the
// one-line reasons of a refusal.
#include "command_line_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::tools {
namespace {

const std::vector<OptionSpec> kSpecs = {
    {"output", 'o', true}, {"quiet", 'q'}, {"list", 'l'}, {"timeout", 't', true},
    {"land", 0, true},     {"land-beyond", 0, true},      {"raw"},
};

// The options as "name=value" words, then "|", then the operands.
std::string flatten(const CommandLine& line) {
  std::string out;
  for (const GivenOption& o : line.options) out += o.name + "=" + o.value + " ";
  out += "|";
  for (const std::string& w : line.operands) out += " " + w;
  return out;
}

TEST(ToolCommandLine, AcceptsTheGnuForms) {
  struct Case {
    std::vector<std::string> args;
    bool stopAtOperand;
    const char* parsed;
  };
  const Case cases[] = {
      {{"--output=x.png", "--timeout", "5"}, false, "output=x.png timeout=5 |"},
      {{"-qlo", "stem"}, false, "quiet= list= output=stem |"},
      {{"-ostem", "-t5"}, false, "output=stem timeout=5 |"},
      // An exact name beats the longer one it begins; a unique beginning stands for its name.
      {{"--land", "3", "--land-b=4", "--out", "o"}, false, "land=3 land-beyond=4 output=o |"},
      {{"in.pgm", "-q", "more"}, false, "quiet= | in.pgm more"},
      {{"-q", "--", "--raw"}, false, "quiet= | --raw"},
      // A command's own words keep their dashes.
      {{"-q", "swipe", "1", "--raw", "f.zel"}, true, "quiet= | swipe 1 --raw f.zel"},
      {{"--output="}, false, "output= |"},
      {{}, false, "|"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parseCommandLine(c.args, kSpecs, &line, &error, c.stopAtOperand)) << c.parsed << ": " << error;
    EXPECT_EQ(flatten(line), c.parsed);
  }
}

TEST(ToolCommandLine, RefusesByName) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus (see --help)"},
      {{"--bogus=3"}, "unknown option --bogus (see --help)"},
      {{"-qx"}, "unknown option -x (see --help)"},
      {{"--output"}, "--output needs a value"},
      {{"-q", "-o"}, "--output needs a value"},
      {{"--raw=1"}, "--raw takes no value"},
      {{"--la", "3"}, "ambiguous option --la (see --help)"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    line.operands = {"kept"};
    std::string error;
    EXPECT_FALSE(parseCommandLine(c.args, kSpecs, &line, &error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(line.operands, std::vector<std::string>{"kept"}) << "a refused line changed the result";
  }
  // One parse leaves nothing behind for the next (getopt keeps its place in globals).
  CommandLine line;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"-q"}, kSpecs, &line, &error)) << error;
  EXPECT_EQ(flatten(line), "quiet= |");
}

TEST(ToolCommandLine, VersionNamesTheProgramAndTheProjectVersion) {
  const std::string line = versionLine("zelswipe");
  EXPECT_EQ(line.rfind("zelswipe ", 0), 0u) << line;
  EXPECT_NE(line.find('.'), std::string::npos) << line;
}

}  // namespace
}  // namespace zel::tools
