// SPDX-License-Identifier: LGPL-2.1-or-later
#include "command_line.h"

#include <cerrno>
#include <cstdlib>

#include "command_line_options.h"

namespace zelcapture {
namespace {

// Turns zelcapture's arguments into an Options record. The shared parser first checks the words
// against a table of specs; its result is then walked in the order given, each long name setting
// one field and numeric values passing through the range-checked reader here. Work happens on a
// local record that starts from the defaults, so the caller's copy changes only when the whole
// line is accepted. The help text lives here too and repeats defaults and exit codes that are
// defined elsewhere.
bool parseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  // strtoull accepts a sign and would wrap "-1" round to a huge value, so signs are refused before
  // the conversion.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Converting in the wide type lets the range test see the real value: 4294967297 is refused,
  // where an early cast to 32 bits would have made it 1.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // For "12x" end stops at the 'x', and for "abc" at the 'a', so both are refused by the
  // terminator test.
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error) {
  // Each long name here needs a branch in the chain below with the same spelling; a name without
  // one would be accepted and then ignored.
  static const std::vector<zel::tools::OptionSpec> kSpecs = {
      {"help", 'h'},          {"version", 'V'},        {"output", 'o', true}, {"sensor", 's', true},
      {"timeout", 't', true}, {"software"},            {"service"},           {"raw"},
      {"no-png"},             {"no-bmp"},              {"list", 'l'},         {"quiet", 'q'},
  };
  zel::tools::CommandLine line;
  if (!zel::tools::parseCommandLine(args, kSpecs, &line, error)) return false;
  // The program takes no operands, so the first one found is enough to refuse the line.
  if (!line.operands.empty()) {
    *error = "unexpected argument " + line.operands[0] + " (see --help)";
    return false;
  }
  Options o;
  // Options are applied in order and a later one overwrites an earlier one: "-s 2 -s 3" ends with
  // sensor 3.
  for (const zel::tools::GivenOption& given : line.options) {
    const std::string& name = given.name;
    const std::string& value = given.value;
    if (name == "help") {
      // The loop goes on after help or version, so a bad value elsewhere on the line still makes
      // the call fail.
      o.help = true;
    } else if (name == "version") {
      o.version = true;
    } else if (name == "output") {
      // "--output=" passes the shared parser with an empty value, so it has to be caught here,
      // before file names are built from the stem.
      if (value.empty()) {
        *error = "the output stem is empty";
        return false;
      }
      o.output = value;
    } else if (name == "sensor") {
      // Accepts 0 to 1000; whether a sensor of that number exists is found out only when it is
      // opened.
      if (!parseNumber(value, 1000, &o.sensorIndex)) {
        *error = "not a sensor number: " + value;
        return false;
      }
    } else if (name == "timeout") {
      // The upper bound is one hour. Zero is valid and switches the time limit off in the waiting
      // loop.
      if (!parseNumber(value, 3600, &o.timeoutSeconds)) {
        *error = "not a time-out in seconds (0 to 3600): " + value;
        return false;
      }
    } else if (name == "software") {
      // The mask is replaced, not combined: "--software --service" leaves 0x2, the later choice
      // alone.
      o.kinds = 0x1u;
    } else if (name == "service") {
      o.kinds = 0x2u;
    } else if (name == "raw") {
      // Raw output takes a separate path in main, where the png and bmp flags are not looked at.
      o.raw = true;
    } else if (name == "no-png") {
      o.png = false;
    } else if (name == "no-bmp") {
      o.bmp = false;
    } else if (name == "list") {
      o.list = true;
    } else if (name == "quiet") {
      o.quiet = true;
    }
  }
  *options = o;
  return true;
}

// Only the usage line depends on the program name. The defaults quoted (fingerprint, sensor 1, 30
// seconds) repeat the initialisers in Options, and the exit codes repeat main's Exit values, so a
// change in one place has to be made in the other.
std::string helpText(const char* program) {
  std::string p = program;
  return "Usage: " + p + " [options]\n"
         "\n"
         "Captures one fingerprint from a sensor through libzelQUARNE_Sensor and writes it as\n"
         "image files. zelFPService must be running. The program initialises the library, lists\n"
         "the sensors it finds, connects, asks you to swipe a finger across the sensor and shows\n"
         "a progress line while it waits, then writes the fingerprint and prints its size,\n"
         "resolution and quality in words.\n"
         "\n"
         "Options:\n"
         "  -o, --output STEM   write STEM.bmp and STEM.png (default: fingerprint)\n"
         "      --raw           capture the raw channels instead and write them as the raw\n"
         "                      capture file STEM.zel (no pictures)\n"
         "      --no-bmp        do not write the BMP file\n"
         "      --no-png        do not write the PNG file\n"
         "  -s, --sensor N      the sensor of number N in the list (default 1); 0 scans on all\n"
         "                      of the service's sensors at once\n"
         "      --software      use only the software sensor, which plays back a .zel file\n"
         "                      named by $ZEL_SOFTWARE_SENSOR_FILE (or the SoftwareSensor\n"
         "                      \"FileName\" setting, or a file dialog on a desktop)\n"
         "      --service       use only the sensors that zelFPService owns\n"
         "  -t, --timeout SEC   seconds to wait for the swipe, 0 waits for ever (default: 30)\n"
         "  -l, --list          list the sensors and exit\n"
         "  -q, --quiet         print only errors and the names of the files written\n"
         "  -h, --help          show this text\n"
         "  -V, --version       show the version\n"
         "\n"
         "The BMP is an 8-bit grey picture; the PNG is 8-bit grey and records the resolution.\n"
         "Quality flags say how the swipe went: too fast, too slow, too short, off centre, a\n"
         "sudden change of speed; a rejected swipe is still written, and the exit code says so.\n"
         "Every file written (STEM.bmp, STEM.png, STEM.zel) is private to you (mode 0600),\n"
         "whatever the umask: a fingerprint is personal data.\n"
         "\n"
         "Exit codes:\n"
         "  0  fingerprint captured and written\n"
         "  1  the command line is wrong\n"
         "  2  the library could not start (service missing, not trusted or not running)\n"
         "  3  no sensor, or the sensor could not be connected\n"
         "  4  no swipe within the time-out\n"
         "  5  the capture failed or was cancelled\n"
         "  6  the capture was rejected by its quality checks (the files are still written)\n"
         "  7  the files could not be written\n";
}

}  // namespace zelcapture
