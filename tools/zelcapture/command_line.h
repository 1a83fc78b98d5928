// SPDX-License-Identifier: LGPL-2.1-or-later
// zelcapture's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelcapture {

struct Options {
  std::string output = "fingerprint";  // stem of the files written
  uint32_t sensorIndex = 1;            // the first sensor listed; 0: all of the service's
  uint32_t kinds = 0xFFFFFFFFu;        // every kind of sensor
  uint32_t timeoutSeconds = 30;
  bool raw = false;
  bool png = true;
  bool bmp = true;
  bool list = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]: true, or false with *error set to a one-line reason.
bool parseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error);

// The text of --help.
std::string helpText(const char* program);

}  // namespace zelcapture
