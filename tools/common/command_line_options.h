// SPDX-License-Identifier: LGPL-2.1-or-later
// The command line of every tool: GNU long options (--name VALUE, --name=VALUE, unique
// abbreviations) and bundled short ones (-qo STEM), through getopt_long, so that the tools
// agree on what a command line means and on how a wrong one is refused.
#pragma once

#include <string>
#include <vector>

namespace zel::tools {

struct OptionSpec {
  const char* longName;   // without the dashes
  char shortName = 0;     // 0: long form only
  bool takesValue = false;
};

struct GivenOption {
  std::string name;   // the long name of the option
  std::string value;  // empty for an option without a value
};

struct CommandLine {
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> operands;
};

// Parses args (argv[1..]) against specs. Operands may stand anywhere unless
// stopAtFirstOperand, where everything from the first operand on is an operand (a command and
// its own words); "--" ends the options in either case. False with *error a one-line reason
// naming the option: unknown, missing its value, or given a value it does not take.
bool parseCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                      CommandLine* out, std::string* error, bool stopAtFirstOperand = false);

// A whole option value read as a number (strtod's forms); false for an empty value or one
// with anything after the number.
bool parseNumber(const std::string& text, double* out);

// "NAME VERSION", the project's version, for --version.
std::string versionLine(const char* program);

// True when standard output is a terminal (a progress line may then rewrite itself).
bool standardOutputIsTerminal();

}  // namespace zel::tools
