// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/swipe_lines.h"

#include <fstream>
#include <iterator>

#include "image/sensor_data.h"
#include "protocol/service_protocol.h"
#include "service/core/service_unit.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_description.h"
#include "simulator/swipe_simulator.h"

namespace zel::service {
namespace {

// More than one read can take is refused rather than read into memory.
constexpr std::streamoff kMaxRawBytes = 4 * std::streamoff{protocol::kBulkDataMax};

// Opens the file at its end so that the position gives its size before any memory is taken. *bytes
// is meaningful only when this returns true, since a failed read leaves it already resized.
bool readRaw(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::streamoff size = in.tellg();
  // tellg() gives -1 on failure, so the sign has to be checked before the cast to size_t.
  if (size < 0 || size > kMaxRawBytes) {
    *error = "not a swipe: " + path;
    return false;
  }
  in.seekg(0);
  bytes->resize(static_cast<size_t>(size));
  // An empty file skips the read and succeeds with no bytes.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes->data()), size)) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// Nine digits at most: 999999999 fits in 32 bits, so stoul cannot throw and the cast loses
// nothing. Signs and spaces are refused, and so is any ten-digit number, even one that would fit.
bool parseSeed(const std::string& word, uint32_t* seed) {
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  *seed = static_cast<uint32_t>(std::stoul(word));
  return true;
}

// A flex unit plays the flex construction's profiles.
bool simulatedFlex(const std::string& profile, uint32_t seed, const sim::SensorGeometry& g, std::vector<uint8_t>* lines,
                   std::string* error) {
  sim::FlexSwipeDescription description;
  if (!sim::flexProfileByName(profile, &description)) {
    *error = "unknown profile " + profile;
    return false;
  }
  sim::SynthesisOptions print;
  print.seed = seed;
  const sim::FlexSwipeSimulator simulator(sim::synthesiseFingerprint(print));
  SensorData sd;
  if (!simulator.Simulate(description, &sd, nullptr, error)) return false;
  return sim::encodeCapture(sd, g, {}, lines, nullptr, error);
}

bool simulated(const std::string& profile, uint32_t seed, const sim::SensorGeometry& g, std::vector<uint8_t>* lines,
               std::string* error) {
  // The tape ID selects the simulator and also the set of profile names, so a name is looked up
  // only among those of the unit's own construction.
  if (g.flexTapeID == kRavolteFlexTapeID) return simulatedFlex(profile, seed, g, lines, error);
  sim::SwipeDescription description;
  if (!sim::profileByName(profile, &description)) {
    *error = "unknown profile " + profile;
    return false;
  }
  // The profile's tape ID gives way to the unit's, so that the swipe is simulated for the same
  // construction it is encoded with below.
  description.flexTapeID = g.flexTapeID;
  sim::SynthesisOptions print;
  print.seed = seed;
  const sim::SwipeSimulator simulator(sim::synthesiseFingerprint(print));
  SensorData sd;
  if (!simulator.Simulate(description, &sd, nullptr, error)) return false;
  return sim::encodeCapture(sd, g, {}, lines, nullptr, error);
}

}  // namespace

bool simulatedSwipeLines(const std::string& profile, uint32_t seed, const sim::SensorGeometry& geometry,
                         std::vector<uint8_t>* lines, std::string* error) {
  std::string ignored;
  return simulated(profile, seed, geometry, lines, error ? error : &ignored);
}

// *profile is written only on success, but *seed may already have changed when this returns false.
bool simulatedSwipeWords(const std::vector<std::string>& words, const sim::SensorGeometry& geometry,
                         std::string* profile, uint32_t* seed, std::string* error) {
  error->clear();
  // These forms leave with *error empty, which tells the caller that no simulated swipe was asked
  // for. "--raw" with any other number of words goes on and ends in the usage message.
  if (words.empty() || words[0].rfind("--", 0) != 0 || (words.size() == 2 && words[0] == "--raw")) return false;
  std::string name;
  bool haveSeed = false;
  // Reads flag and value pairs in either order; a repeated flag overrides the earlier one. An
  // unknown flag or a bad seed clears the name, so the check after the loop refuses it.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == "--profile") {
      name = words[i + 1];
    } else if (words[i] == "--synth" && parseSeed(words[i + 1], seed)) {
      haveSeed = true;
    } else {
      name.clear();
      break;
    }
  }
  // The odd count catches a flag without its value: in "--profile NAME --synth" the loop stops
  // before the third word.
  if (words.size() % 2 != 0 || name.empty() || !haveSeed) {
    *error = "give FILE.zel, --profile NAME --synth SEED or --raw FILE";
    return false;
  }
  // The null description asks only whether the name exists; the profile is loaded later, when the
  // swipe is made.
  const bool known = geometry.flexTapeID == kRavolteFlexTapeID ? sim::flexProfileByName(name, nullptr)
                                                               : sim::profileByName(name, nullptr);
  if (!known) {
    *error = "unknown profile " + name;
    return false;
  }
  *profile = name;
  return true;
}

bool makeSwipeLines(const std::vector<std::string>& words, const ServiceUnit& unit, std::vector<uint8_t>* lines,
                    std::string* error) {
  // The bytes skip the encoder and the unit's geometry, so they need not form whole lines.
  if (words.size() == 2 && words[0] == "--raw") return readRaw(words[1], lines, error);
  if (words.size() == 1 && words[0].rfind("--", 0) != 0)
    return sim::encodeCaptureFile(words[0], unit.geometry(), {}, lines, nullptr, error);
  const sim::SensorGeometry geometry = unit.geometry();
  std::string profile;
  uint32_t seed = 0;
  if (!simulatedSwipeWords(words, geometry, &profile, &seed, error)) {
    // No words at all, or two plain file names, come back without a reason, so one is supplied
    // here.
    if (error->empty()) *error = "give FILE.zel, --profile NAME --synth SEED or --raw FILE";
    return false;
  }
  return simulated(profile, seed, geometry, lines, error);
}

}  // namespace zel::service
