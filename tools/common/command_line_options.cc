// SPDX-License-Identifier: LGPL-2.1-or-later
#include "command_line_options.h"

#include <getopt.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zel::tools {
namespace {

// Turns a table of option specs into the tables getopt_long wants, scans a private copy of the
// words, and maps each returned code back to its spec, so that callers see only long names, values
// and operands. A code is the short letter, or this base plus the spec's index when there is none;
// a letter is at most 255, so the two ranges cannot meet. The scan uses getopt's process-wide
// variables, so two parses must not run at once. The remaining helpers read a number, build the
// version line and tell whether output goes to a terminal.
constexpr int kLongOnlyBase = 0x100;

std::string optionName(const std::string& word) {
  const size_t eq = word.find('=');
  return eq == std::string::npos ? word : word.substr(0, eq);
}

}  // namespace

bool parseCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                      CommandLine* out, std::string* error, bool stopAtFirstOperand) {
  // getopt_long permutes argv and keeps its place in globals: work on a copy, start afresh.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("tool");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not change from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The leading colon makes a missing value come back as ':' instead of '?'; glibc accepts '+'
  // (stop at the first operand) only in front of it.
  std::string shortOptions = stopAtFirstOperand ? "+:" : ":";
  std::vector<option> longOptions;
  for (size_t i = 0; i < specs.size(); ++i) {
    const OptionSpec& s = specs[i];
    // A long-only spec at index 5 gets 0x105, while one with the letter 'o' gets 0x6F.
    const int val = s.shortName != 0 ? static_cast<unsigned char>(s.shortName) : kLongOnlyBase + static_cast<int>(i);
    longOptions.push_back({s.longName, s.takesValue ? required_argument : no_argument, nullptr, val});
    if (s.shortName != 0) {
      shortOptions += s.shortName;
      if (s.takesValue) shortOptions += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  auto specOf = [&](int val) -> const OptionSpec* {
    if (val >= kLongOnlyBase && val < kLongOnlyBase + static_cast<int>(specs.size()))
      return &specs[static_cast<size_t>(val - kLongOnlyBase)];
    for (const OptionSpec& s : specs)
      if (s.shortName != 0 && static_cast<unsigned char>(s.shortName) == val) return &s;
    return nullptr;
  };

  CommandLine result;
  const int argc = static_cast<int>(words.size());
  opterr = 0;
  optind = 0;  // glibc: 0 re-initialises the scan completely
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    // The word that ended the option (getopt_long has moved past it).
    const std::string word = optind >= 1 && optind <= argc ? argv[static_cast<size_t>(optind) - 1] : "";
    const bool longForm = word.rfind("--", 0) == 0;
    if (c == '?') {
      // glibc leaves optopt at 0 for an unknown or ambiguous long name, and sets it to the
      // option's code when a value was given to one that takes none.
      const OptionSpec* s = optopt != 0 ? specOf(optopt) : nullptr;
      if (s != nullptr && longForm && word.find('=') != std::string::npos)
        *error = "--" + std::string(s->longName) + " takes no value";
      else if (longForm) {
        const std::string name = optionName(word).substr(2);
        int matches = 0;
        // Counts the long names that begin with what was typed: with no-png and no-bmp in the
        // table, "--no" counts 2 and is reported as ambiguous.
        for (const OptionSpec& option : specs) matches += std::string(option.longName).rfind(name, 0) == 0;
        *error = (matches > 1 ? "ambiguous option " : "unknown option ") + optionName(word) + " (see --help)";
      }
      else
        *error = std::string("unknown option -") + static_cast<char>(optopt) + " (see --help)";
      return false;
    }
    if (c == ':') {
      const OptionSpec* s = specOf(optopt);
      *error = (s != nullptr ? "--" + std::string(s->longName) : optionName(word)) + " needs a value";
      return false;
    }
    const OptionSpec* s = specOf(c);
    if (s == nullptr) {
      *error = "unknown option " + optionName(word) + " (see --help)";
      return false;
    }
    // The spec's full name is recorded, so a short letter or an abbreviation looks the same to the
    // caller as the long form.
    result.options.push_back({s->longName, s->takesValue && optarg != nullptr ? optarg : ""});
  }
  // By now glibc has moved any operands it skipped behind the options, so they start at optind.
  for (int i = optind; i < argc; ++i) result.operands.emplace_back(argv[static_cast<size_t>(i)]);
  *out = std::move(result);
  return true;
}

bool parseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // "2.5" ends at the terminator and passes; "2.5mm" stops at the 'm', and "abc" converts nothing.
  // *out has been overwritten even when the result is false.
  return end != text.c_str() && *end == '\0';
}

std::string versionLine(const char* program) { return std::string(program) + " " + ZEL_PROJECT_VERSION; }

bool standardOutputIsTerminal() {
  // Through the process's own view of its descriptors, so that no OS header is needed here.
  std::error_code ec;
  // For a pipe or a socket the link reads like "pipe:[123]", which fails the prefix tests below;
  // an unreadable link counts as no terminal.
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/1", ec);
  if (ec) return false;
  const std::string t = target.string();
  if (t.rfind("/dev/pts/", 0) != 0 && t.rfind("/dev/tty", 0) != 0 && t != "/dev/console") return false;
  return std::filesystem::is_character_file(target, ec);
}

}  // namespace zel::tools
