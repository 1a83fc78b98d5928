#include "service/service_shell.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/process.h"
#include "platform/service_status.h"
#include "service/core/control_commands.h"
#include "service/core/service_core.h"
#include "service/platform/control_socket.h"
#include "service/platform/stop_signals.h"

namespace zel::service {
namespace {

constexpr const char kServiceName[] = "zelFPService";

void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str()); }

int usage() {
  std::fprintf(stderr,
               "usage: %s [--control PATH] [--units N[:KIND],...] [--kind KIND]\n"
               "       %s ctl [--control PATH] COMMAND...\n"
               "       %s register [--account USER]\n"
               "unit kinds: kx7 (default), plain\n"
               "control commands: insert N [--kind KIND], remove N, tta N,\n"
               "  swipe N FILE.zel | --profile P --synth S | --raw FILE, finger N on|off,\n"
               "  fault N none|mute|foreign|overlong BYTES, bulk N,\n"
               "  sensor-fault N refuse-setparam-85 on|off | silent on|off | drop-info-once | calibrate MS,\n"
               "  suspend, resume, hold, release, status, ping, stop\n",
               kServiceName, kServiceName, kServiceName);
  return 2;
}

// Publishes the service's state where the library looks for it.
class Presence {
 public:
  // False when the state cannot be published, above all while another live process publishes
  // it: two services would serve the same objects.
  bool report(const char* state, uint32_t checkPoint) {
    using platform::ServiceState;
    const std::string s = state;
    if (s == "stopped") {
      platform::serviceStatusBoard().unpublishStatus(kServiceName);
      return true;
    }
    const ServiceState st = s == "running" ? ServiceState::running
                            : s == "stopPending" ? ServiceState::stopPending
                                                 : ServiceState::startPending;
    const uint32_t waitHint = st == ServiceState::running ? 0 : 3000;
    const uint32_t rc = platform::serviceStatusBoard().publishStatus(kServiceName, st, checkPoint, waitHint);
    if (rc != 0) {
      say("cannot publish the service state (" + std::to_string(static_cast<int32_t>(rc)) + ")");
      return false;
    }
    return true;
  }
};

// "N" or "N:KIND", comma separated; a unit without a kind gets `defaultKind` later.
bool parseUnits(const std::string& list, std::vector<std::pair<uint32_t, std::string>>* units) {
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty() || item[0] < '0' || item[0] >= '0' + static_cast<int>(protocol::kMaxUnits)) return false;
    if (item.size() > 1 && (item[1] != ':' || item.size() == 2)) return false;
    units->emplace_back(static_cast<uint32_t>(item[0] - '0'), item.size() > 2 ? item.substr(2) : std::string());
  }
  return true;
}

int runControlClient(const std::vector<std::string>& args) {
  std::string path = defaultControlPath();
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--control" && i + 1 < args.size()) {
      path = args[++i];
      continue;
    }
    words.push_back(args[i]);
  }
  // The service reads a swipe's file itself, from its own working folder.
  if (words.size() >= 3 && words[0] == "swipe") {
    for (size_t i = 2; i < words.size(); ++i) {
      const bool file = words[i - 1] == "--raw" || (i == 2 && words[i].rfind("--", 0) != 0);
      if (file) words[i] = std::filesystem::absolute(words[i]).string();
    }
  }
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  if (line.empty()) return usage();
  std::string reply;
  if (!sendControlCommand(path, line, &reply)) {
    say("no answer on " + path);
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}

int registerExecutable(const std::vector<std::string>& args) {
  std::string account;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--account" && i + 1 < args.size())
      account = args[++i];
    else
      return usage();
  }
  const std::string self = platform::executablePath();
  const uint32_t rc = platform::serviceStatusBoard().registerService(kServiceName, self, account);
  if (rc != 0) {
    say("cannot register " + self + " (" + std::to_string(rc) + ")");
    return 1;
  }
  say("registered " + self);
  return 0;
}

int runService(const std::vector<std::string>& args) {
  std::string controlPath = defaultControlPath();
  std::vector<std::pair<uint32_t, std::string>> units;
  std::string defaultKind = "kx7";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--control" && i + 1 < args.size()) {
      controlPath = args[++i];
    } else if (args[i] == "--kind" && i + 1 < args.size()) {
      defaultKind = args[++i];
    } else if (args[i] == "--units" && i + 1 < args.size()) {
      if (!parseUnits(args[++i], &units)) return usage();
    } else {
      return usage();
    }
  }

  // Before any thread exists, so that every thread inherits the blocked stop signals.
  StopSignals signals;
  Presence presence;
  uint32_t checkPoint = 1;
  if (!presence.report("startPending", checkPoint++)) {
    say("not started: another zelFPService may be running");
    return 1;
  }

  auto core = std::make_unique<ServiceCore>();
  // The first units are in place before any client can see the service.
  if (!core->units().setDefaultKind(defaultKind)) {
    say("unknown unit kind " + defaultKind);
    presence.report("stopped", 0);
    return 2;
  }
  for (const auto& [u, kind] : units) {
    const std::string& k = kind.empty() ? defaultKind : kind;
    if (!core->units().knowsKind(k)) {
      say("unknown unit kind " + k);
      presence.report("stopped", 0);
      return 2;
    }
    core->insertUnit(u, k);
  }
  std::string error;
  // Every served object exists before the service says it runs.
  if (!core->start(&error)) {
    say("cannot start: " + error);
    presence.report("stopped", 0);
    return 1;
  }
  presence.report("startPending", checkPoint++);

  // Running once every object is served; the control socket (what tests and the demo wait
  // on) opens after that.
  presence.report("running", 0);
  ControlServer control;
  if (!control.start(controlPath, [&core](const std::string& line) { return runControlCommand(*core, line); },
                     &error)) {
    say("no control socket: " + error);
    presence.report("stopPending", 1);
    core->stop();
    presence.report("stopped", 0);
    return 1;
  }
  say("running (pid " + std::to_string(platform::processId()) + "), control socket " + controlPath);

  int stopSignal = 0;
  // Clients that died without unregistering are forgotten within a second.
  for (unsigned wake = 1; !core->stopRequested(); ++wake) {
    stopSignal = signals.wait(200);
    if (stopSignal != 0) break;
    if (wake % 5 == 0) core->dropDeadClients();
  }
  say(stopSignal != 0 ? std::string("stopping on ") + StopSignals::name(stopSignal) : "stopping on request");
  presence.report("stopPending", 1);
  control.stop();
  core->stop();
  presence.report("stopped", 0);
  say("stopped");
  return 0;
}

}  // namespace

int runServiceMain(const std::vector<std::string>& args) {
  try {
    if (!args.empty() && args[0] == "ctl") return runControlClient(args);
    if (!args.empty() && args[0] == "register") return registerExecutable(args);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
      usage();
      return 0;
    }
    return runService(args);
  } catch (const std::exception& e) {
    say(std::string("failed: ") + e.what());
  } catch (...) {
    say("failed");
  }
  return 1;
}

}  // namespace zel::service
