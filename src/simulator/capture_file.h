// SPDX-License-Identifier: LGPL-2.1-or-later
// Writing a simulated capture as a raw capture file.
#pragma once

#include <string>

namespace zel {
class SensorData;
}

namespace zel::sim {

// Writes the capture as a raw capture file. False with a reason on failure.
bool writeCaptureFile(const SensorData& sd, const std::string& path, std::string* error);

}  // namespace zel::sim
