// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/navigation_commands.h"

#include <vector>

#include "service/core/navigation_producer.h"
#include "service/core/service_core.h"

namespace zel::service {
namespace {

using Result = NavigationProducer::Result;
using Step = std::function<Result()>;

// Upper limit for COUNT in scroll and rest. It also bounds the step list, which is built in full
// before the first report is queued.
constexpr uint32_t kMaxCount = 1000;

// Accepts one to four decimal digits and nothing else, so std::stoul below can neither throw nor
// overflow. With a limit of 1000, "0007" gives 7, "1001" fails on the limit and "10000" on its
// length. *out is written only on success.
bool parseNumber(const std::string& word, uint32_t limit, uint32_t* out) {
  if (word.empty() || word.size() > 4) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  const uint32_t value = static_cast<uint32_t>(std::stoul(word));
  if (value > limit) return false;
  *out = value;
  return true;
}

}  // namespace

std::string runNavigationCommand(ServiceCore& core, std::istringstream& words) {
  std::string unitWord, gesture;
  uint32_t unit = 0;
  if (!(words >> unitWord) || !parseNumber(unitWord, protocol::kMaxUnits - 1, &unit))
    return "error unit numbers are 0 to 7";
  if (!core.units().get(unit)) return "error slot empty";
  VMailBox* box = core.objects().navMailbox.get();
  if (!core.isRunning() || box == nullptr) return "error not running";
  NavigationProducer& producer = core.navigation();
  if (!(words >> gesture)) return "error nav N tap|double|scroll up|down|left|right [COUNT]|down|up|rest [COUNT]|notice";

  std::vector<Step> steps;
  auto down = [&] { return producer.fingerDown(*box, unit); };
  auto up = [&] { return producer.fingerUp(*box, unit); };
  auto count = [&](uint32_t* n) {
    std::string word;
    *n = 1;
    // A missing word is fine and leaves the default of 1; a word that is there must parse and lie
    // in 1 to 1000, so "0" is an error.
    return !(words >> word) || (parseNumber(word, kMaxCount, n) && *n > 0);
  };
  if (gesture == "down") {
    steps = {down};
  } else if (gesture == "up") {
    steps = {up};
  } else if (gesture == "tap") {
    steps = {down, up};
  } else if (gesture == "double") {
    steps = {down, up, down, up};
  } else if (gesture == "notice") {
    steps = {[&] { return producer.settingsNotice(*box, unit); }};
  } else if (gesture == "scroll") {
    std::string where;
    words >> where;
    NavigationProducer::Direction direction;
    if (where == "up") direction = NavigationProducer::Direction::up;
    else if (where == "down") direction = NavigationProducer::Direction::down;
    else if (where == "left") direction = NavigationProducer::Direction::left;
    else if (where == "right") direction = NavigationProducer::Direction::right;
    else return "error scroll up|down|left|right [COUNT]";
    uint32_t n = 0;
    if (!count(&n)) return "error COUNT is 1 to 1000";
    // Captures box, unit and direction by value: direction is local to this branch and is gone by
    // the time the steps run below.
    steps.assign(n, [&producer, box, unit, direction] { return producer.swipe(*box, unit, direction); });
  } else if (gesture == "rest") {
    uint32_t n = 0;
    if (!count(&n)) return "error COUNT is 1 to 1000";
    steps.assign(n, [&producer, box, unit] { return producer.rest(*box, unit); });
  } else {
    return "error unknown gesture";
  }

  uint32_t queued = 0;
  // The first refused report ends the command, and the reports before it stay in the queue. A
  // "double" refused at its third step answers with "(queued 2)".
  for (const Step& step : steps) {
    const Result result = step();
    if (result != Result::queued)
      return std::string("error ") + NavigationProducer::resultText(result) + " (queued " + std::to_string(queued) + ")";
    ++queued;
  }
  return "ok queued " + std::to_string(queued);
}

}  // namespace zel::service
