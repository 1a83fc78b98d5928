// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/control_commands.h"

#include <memory>
#include <sstream>
#include <vector>

#include "service/core/kx7_unit.h"
#include "service/core/navigation_commands.h"
#include "service/core/service_core.h"
#include "service/core/swipe_lines.h"

namespace zel::service {
namespace {

bool parseUnit(std::istringstream& in, uint32_t* unit) {
  std::string word;
  if (!(in >> word) || word.empty() || word.size() > 2) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  *unit = static_cast<uint32_t>(std::stoul(word));
  return true;
}

bool isNumber(const std::string& word, size_t maxDigits) {
  return !word.empty() && word.size() <= maxDigits && word.find_first_not_of("0123456789") == std::string::npos;
}

// The swipe is made on the simulations' thread and queued when it is ready, if the same unit
// is still in the slot; its line says how it ended.
std::string simulateInBackground(ServiceCore& core, uint32_t slot, const std::shared_ptr<ServiceUnit>& unit,
                                 const std::vector<std::string>& words) {
  const sim::SensorGeometry geometry = unit->geometry();
  std::string profile, why;
  uint32_t seed = 0;
  if (!simulatedSwipeWords(words, geometry, &profile, &seed, &why))
    return "error " + (why.empty() ? std::string("only a simulated swipe (--profile P --synth S) runs in the background") : why);
  const std::string name = "unit " + std::to_string(slot) + ": swipe " + profile + " of print " + std::to_string(seed);
  std::weak_ptr<ServiceUnit> asked = unit;
  const bool taken = core.swipeSimulations().submit([&core, slot, asked, geometry, profile, seed, name] {
    std::vector<uint8_t> lines;
    std::string error;
    if (!simulatedSwipeLines(profile, seed, geometry, &lines, &error)) return name + " failed: " + error;
    const std::shared_ptr<ServiceUnit> now = core.units().get(slot);
    if (!now || now != asked.lock()) return name + " dropped: the unit left its slot";
    const size_t count = lines.size() / protocol::kBulkLineSize;
    core.bulkReads(slot).queueSwipe(std::move(lines));
    return name + " queued " + std::to_string(count) + " lines";
  });
  return taken ? "ok simulating" : "error not running";
}

}  // namespace

std::string runControlCommand(ServiceCore& core, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  uint32_t unit = 0;
  if (verb == "insert" || verb == "remove") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    std::string kind;
    if (verb == "insert") {
      std::string option;
      if (in >> option) {
        if (option != "--kind" || !(in >> kind)) return "error usage: insert N [--kind KIND]";
        if (!core.units().knowsKind(kind)) return "error unknown unit kind " + kind;
      }
    }
    const bool done = verb == "insert" ? core.insertUnit(unit, kind) : core.removeUnit(unit);
    if (!done) return verb == "insert" ? "error slot occupied" : "error slot empty";
    return "ok";
  }
  if (verb == "sensor-fault") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    auto kx7 = std::dynamic_pointer_cast<Kx7Unit>(core.units().get(unit));
    if (!kx7) return "error no kx7 unit in that slot";
    std::string what, value;
    in >> what >> value;
    const char* const usage =
        "error usage: sensor-fault N refuse-setparam-85 on|off | silent on|off | fail-gpio on|off | "
        "drop-info-once | calibrate MS | info-param ID VALUE|off";
    if (what == "refuse-setparam-85" && (value == "on" || value == "off")) {
      kx7->setRefuseSetParam85(value == "on");
    } else if (what == "silent" && (value == "on" || value == "off")) {
      kx7->setSilent(value == "on");
    } else if (what == "fail-gpio" && (value == "on" || value == "off")) {
      kx7->setFailGPIO(value == "on");
    } else if (what == "drop-info-once" && value.empty()) {
      kx7->dropSensorInfoOnce();
    } else if (what == "calibrate" && isNumber(value, 7)) {
      kx7->calibrateFor(static_cast<uint32_t>(std::stoul(value)));
    } else if (what == "info-param") {
      // The record reports parameter ID as VALUE (off: as the unit works with it).
      std::string reported;
      in >> reported;
      const bool off = reported == "off";
      if (!isNumber(value, 3) || std::stoul(value) >= protocol::kSensorParameterCount ||
          (!off && (!isNumber(reported, 5) || std::stoul(reported) > 0xFFFF)))
        return usage;
      kx7->setInfoParameter(static_cast<uint32_t>(std::stoul(value)),
                            off ? -1 : static_cast<int32_t>(std::stoul(reported)));
    } else {
      return usage;
    }
    return "ok";
  }
  if (verb == "gpio" || verb == "gpin") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    auto kx7 = std::dynamic_pointer_cast<Kx7Unit>(core.units().get(unit));
    if (!kx7) return "error no kx7 unit in that slot";
    if (verb == "gpio") return "ok " + kx7->gpioReport();
    std::string line, level, extra;
    in >> line >> level;
    if ((line != "0" && line != "1") || (level != "0" && level != "1") || (in >> extra))
      return "error usage: gpin N LINE 0|1";
    kx7->setInputLevel(line == "1" ? 1 : 0, level == "1");
    return "ok";
  }
  if (verb == "tta") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    return core.reportTTA(unit) ? "ok" : "error nobody listens on that unit";
  }
  if (verb == "swipe" || verb == "finger" || verb == "fault" || verb == "bulk") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    BulkReadEngine& engine = core.bulkReads(unit);
    if (verb == "bulk") return words.empty() ? "ok " + engine.stateLine() : "error usage: bulk N";
    auto u = core.units().get(unit);
    if (!u) return "error slot empty";
    if (verb == "finger") {
      if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) return "error usage: finger N on|off";
      // The idle lines show it, and a Kx7 unit's rate data and finger state.
      engine.setFinger(words[0] == "on");
      if (auto kx7 = std::dynamic_pointer_cast<Kx7Unit>(u)) kx7->setFinger(words[0] == "on");
      return "ok";
    }
    if (verb == "fault") {
      if (words.size() == 1 && words[0] == "none") engine.setFault(BulkReadEngine::Fault::none);
      else if (words.size() == 1 && words[0] == "mute") engine.setFault(BulkReadEngine::Fault::mute);
      else if (words.size() == 1 && words[0] == "foreign") engine.setFault(BulkReadEngine::Fault::foreign);
      else if (words.size() == 1 && words[0] == "pending") engine.setFault(BulkReadEngine::Fault::pending);
      else if (words.size() == 2 && words[0] == "overlong" && isNumber(words[1], 7))
        engine.setFault(BulkReadEngine::Fault::overlong, static_cast<uint32_t>(std::stoul(words[1])));
      else
        return "error usage: fault N none|mute|foreign|pending|overlong BYTES";
      return "ok";
    }
    if (!words.empty() && words.back() == "--background") {
      words.pop_back();
      return simulateInBackground(core, unit, u, words);
    }
    std::vector<uint8_t> lines;
    std::string why;
    if (!makeSwipeLines(words, *u, &lines, &why)) return "error " + why;
    const size_t bytes = lines.size();
    engine.queueSwipe(std::move(lines));
    return "ok queued " + std::to_string(bytes / protocol::kBulkLineSize) + " lines";
  }
  if (verb == "nav") return runNavigationCommand(core, in);
  if (verb == "suspend") return core.suspend() ? "ok" : "error not running or already suspended";
  if (verb == "resume") return core.resume() ? "ok" : "error not suspended";
  if (verb == "hold" || verb == "release") {
    core.holdReplies(verb == "hold");
    return "ok";
  }
  if (verb == "status") return "ok " + core.statusLine();
  if (verb == "ping") return "ok pong";
  if (verb == "stop") {
    core.requestStop();
    return "ok stopping";
  }
  return "error unknown command";
}

}  // namespace zel::service
