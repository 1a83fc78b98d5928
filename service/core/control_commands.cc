#include "service/core/control_commands.h"

#include <sstream>

#include "service/core/service_core.h"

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

}  // namespace

std::string runControlCommand(ServiceCore& core, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  uint32_t unit = 0;
  if (verb == "insert" || verb == "remove") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    const bool done = verb == "insert" ? core.insertUnit(unit) : core.removeUnit(unit);
    if (!done) return verb == "insert" ? "error slot occupied" : "error slot empty";
    return "ok";
  }
  if (verb == "tta") {
    if (!parseUnit(in, &unit) || unit >= protocol::kMaxUnits) return "error unit numbers are 0 to 7";
    return core.reportTTA(unit) ? "ok" : "error nobody listens on that unit";
  }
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
