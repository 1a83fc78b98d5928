// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw lines of a swipe that a control command queues on a unit:
//   FILE.zel                       a raw capture file, encoded as the sensor streams it
//   --profile NAME --synth SEED    a simulated swipe of a synthesised print
//   --raw FILE                     the file's bytes as they are (any stream, for tests)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/sensor_geometry.h"

namespace zel::service {

class ServiceUnit;

// False with a reason in *error when the words name no swipe or it cannot be made.
// The raw lines of a simulated swipe (profile `profile`) of the print synthesised from `seed`.
bool simulatedSwipeLines(const std::string& profile, uint32_t seed, const sim::SensorGeometry& geometry,
                         std::vector<uint8_t>* lines, std::string* error = nullptr);

bool makeSwipeLines(const std::vector<std::string>& words, const ServiceUnit& unit, std::vector<uint8_t>* lines,
                    std::string* error);

// True when the words ask for a simulated swipe (--profile NAME --synth SEED) of a profile the
// unit's construction knows; *profile and *seed then name it. False with the reason otherwise
// (empty *error: the words name a file, not a simulated swipe).
bool simulatedSwipeWords(const std::vector<std::string>& words, const sim::SensorGeometry& geometry,
                         std::string* profile, uint32_t* seed, std::string* error);

}  // namespace zel::service
