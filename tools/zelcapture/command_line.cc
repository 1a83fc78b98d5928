#include "command_line.h"

#include <cerrno>
#include <cstdlib>

namespace zelcapture {
namespace {

bool parseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool hasInlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    auto needValue = [&](const char* what) -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= args.size()) {
        *error = arg + " needs " + what;
        return false;
      }
      value = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!needValue("a file name stem")) return false;
      if (value.empty()) {
        *error = "the output stem is empty";
        return false;
      }
      o.output = value;
    } else if (arg == "-s" || arg == "--sensor") {
      if (!needValue("a sensor number")) return false;
      if (!parseNumber(value, 1000, &o.sensorIndex)) {
        *error = "not a sensor number: " + value;
        return false;
      }
    } else if (arg == "-t" || arg == "--timeout") {
      if (!needValue("a number of seconds")) return false;
      if (!parseNumber(value, 3600, &o.timeoutSeconds)) {
        *error = "not a time-out in seconds (0 to 3600): " + value;
        return false;
      }
    } else if (arg == "--software") {
      o.kinds = 0x1u;
    } else if (arg == "--service") {
      o.kinds = 0x2u;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--no-png") {
      o.png = false;
    } else if (arg == "--no-bmp") {
      o.bmp = false;
    } else if (arg == "-l" || arg == "--list") {
      o.list = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else {
      *error = "unknown option: " + args[i] + " (see --help)";
      return false;
    }
    if (hasInlineValue && (arg == "--software" || arg == "--service" || arg == "--raw" ||
                           arg == "--no-png" || arg == "--no-bmp" || arg == "--list" ||
                           arg == "--quiet" || arg == "--help")) {
      *error = arg + " takes no value";
      return false;
    }
  }
  *options = o;
  return true;
}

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
         "\n"
         "The BMP is an 8-bit grey picture; the PNG is 8-bit grey and records the resolution.\n"
         "Quality flags say how the swipe went: too fast, too slow, too short, off centre, a\n"
         "sudden change of speed; a rejected swipe is still written, and the exit code says so.\n"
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
