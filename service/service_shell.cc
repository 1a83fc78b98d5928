// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/service_shell.h"

#include <getopt.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/process.h"
#include "platform/service_status.h"
#include "service/core/control_commands.h"
#include "service/core/service_core.h"
#include "service/platform/control_socket.h"
#include "service/platform/readiness_notice.h"
#include "service/platform/stop_signals.h"

namespace zel::service {
namespace {

// Turns the command line into one of three jobs: running the service, sending a control command to
// a running one, or registering this executable. runServiceMain() picks the job from the first
// argument, and each job reads its own options through parseOptions(). The service job blocks the
// stop signals, publishes its state through Presence, fills and starts the core, opens the control
// socket and then polls for a signal or a stop request. Shutdown closes the control socket before
// the core, and the published state is withdrawn last. Exit codes are 0 for success, 1 for a
// failure and 2 for a wrong command line or unit kind.
constexpr const char kServiceName[] = "zelFPService";

// Messages go to stderr, which leaves stdout to the reply that the control client prints.
void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str()); }

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: %s [-c|--control PATH] [-u|--units N[:KIND],...] [-k|--kind KIND]\n"
               "       %s ctl [-c|--control PATH] COMMAND...\n"
               "       %s register [-a|--account USER]\n"
               "       %s --help | --version\n"
               "unit kinds: kx7 (default), flex, plain\n"
               "control commands: insert N [--kind KIND], remove N, tta N, gpio N, gpin N LINE 0|1,\n"
               "  swipe N FILE.zel | --profile P --synth S [--background] | --raw FILE, finger N on|off,\n"
               "  fault N none|mute|foreign|pending|overlong BYTES, bulk N,\n"
               "  sensor-fault N refuse-setparam-85 on|off | silent on|off | fail-gpio on|off | drop-info-once | calibrate MS\n"
               "    | info-param ID VALUE|off,\n"
               "  suspend, resume, hold, release, status, ping, stop\n",
               kServiceName, kServiceName, kServiceName, kServiceName);
}

int usage() {
  printUsage(stderr);
  return 2;
}

// One accepted option; parseOptions() reports it under its long name even when the short form was
// typed.
struct ShellOption {
  const char* name;
  char shortName;
  bool takesValue;
};

// GNU options (--name VALUE, --name=VALUE, bundled short ones) before the first operand, as
// the tools read theirs: the options in order, the operands from the first one on. False
// with a one-line reason naming a wrong option.
bool parseOptions(const std::vector<std::string>& args, const std::vector<ShellOption>& specs,
                  std::vector<std::pair<std::string, std::string>>* options, std::vector<std::string>* operands,
                  std::string* error) {
  // getopt_long skips index 0 as the program name, so a name is put in front. The strings in
  // `words` also provide the writable characters argv points to, so the vector must not change
  // once argv is built.
  std::vector<std::string> words{kServiceName};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The '+' stops parsing at the first operand, and the ':' makes a missing value come back as ':'
  // instead of '?'. With control/c taking a value and help/h taking none, the string becomes
  // "+:c:h".
  std::string shortOptions = "+:";
  std::vector<option> longOptions;
  for (const ShellOption& s : specs) {
    longOptions.push_back({s.name, s.takesValue ? required_argument : no_argument, nullptr, s.shortName});
    shortOptions += s.shortName;
    if (s.takesValue) shortOptions += ':';
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  const int argc = static_cast<int>(words.size());
  // getopt's own messages are turned off because the reason is returned in `error`.
  opterr = 0;
  // In glibc, zero rather than 1 forces a full restart of the scanner, which keeps its state in
  // globals.
  optind = 0;
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    // The argument just scanned, kept for the error text; "--foo=3" is cut to "--foo" below.
    std::string word = optind >= 1 && optind <= argc ? argv[static_cast<size_t>(optind) - 1] : "";
    if (const size_t eq = word.find('='); eq != std::string::npos) word.resize(eq);
    // On an error getopt_long returns '?' or ':' and leaves the option's character in optopt, so
    // the lookup uses that instead.
    const ShellOption* chosen = nullptr;
    for (const ShellOption& s : specs)
      if (s.shortName == (c == '?' || c == ':' ? optopt : c)) chosen = &s;
    if (c == ':') {
      *error = "--" + std::string(chosen != nullptr ? chosen->name : word.c_str() + 2) + " needs a value";
      return false;
    }
    if (c == '?' || chosen == nullptr) {
      *error = word.rfind("--", 0) == 0 ? "unknown option " + word
                                        : std::string("unknown option -") + static_cast<char>(optopt);
      return false;
    }
    options->emplace_back(chosen->name, chosen->takesValue && optarg != nullptr ? optarg : "");
  }
  for (int i = optind; i < argc; ++i) operands->emplace_back(argv[static_cast<size_t>(i)]);
  return true;
}

// Publishes the service's state where the library looks for it.
class Presence {
 public:
  // False when the state cannot be published, above all while another live process publishes
  // it: two services would serve the same objects.
  bool report(const char* state, uint32_t checkPoint) {
    using platform::ServiceState;
    const std::string s = state;
    // Stopped is not published as a state of its own: the entry is withdrawn.
    if (s == "stopped") {
      platform::serviceStatusBoard().unpublishStatus(kServiceName);
      return true;
    }
    // Text other than "running" and "stopPending" counts as startPending.
    const ServiceState st = s == "running" ? ServiceState::running
                            : s == "stopPending" ? ServiceState::stopPending
                                                 : ServiceState::startPending;
    // Only the two pending states carry a wait hint; a running service has nothing to wait for.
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
    // Unit numbers are a single digit below kMaxUnits. "0,3:flex" gives unit 0 with an empty kind
    // and unit 3 with "flex", while "12", "3:" and an empty item between commas are refused.
    if (item.empty() || item[0] < '0' || item[0] >= '0' + static_cast<int>(protocol::kMaxUnits)) return false;
    if (item.size() > 1 && (item[1] != ':' || item.size() == 2)) return false;
    units->emplace_back(static_cast<uint32_t>(item[0] - '0'), item.size() > 2 ? item.substr(2) : std::string());
  }
  return true;
}

// Exits with 0 only for a reply that begins with "ok"; any other reply, or none, gives 1, so
// scripts can test the outcome.
int runControlClient(const std::vector<std::string>& args) {
  std::string path = defaultControlPath();
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> words;
  std::string error;
  // Options end at the command: its own words ("swipe 1 --profile fast") go to the service.
  if (!parseOptions(std::vector<std::string>(args.begin() + 1, args.end()),
                    {{"control", 'c', true}, {"help", 'h', false}}, &options, &words, &error)) {
    say(error);
    return usage();
  }
  for (const auto& [name, value] : options) {
    if (name == "help") {
      printUsage(stdout);
      return 0;
    }
    path = value;
  }
  // The service reads a swipe's file itself, from its own working folder.
  if (words.size() >= 3 && words[0] == "swipe") {
    for (size_t i = 2; i < words.size(); ++i) {
      // A file name is the word after --raw, or the third word unless it starts with "--". In
      // "swipe 1 a.zel" that is a.zel, made absolute against the client's folder; in "swipe 1
      // --profile fast" nothing changes.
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

// Records the path of the running executable; without --account the account is passed on as an
// empty string.
int registerExecutable(const std::vector<std::string>& args) {
  std::string account;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  std::string error;
  if (!parseOptions(std::vector<std::string>(args.begin() + 1, args.end()),
                    {{"account", 'a', true}, {"help", 'h', false}}, &options, &operands, &error)) {
    say(error);
    return usage();
  }
  if (!operands.empty()) return usage();
  for (const auto& [name, value] : options) {
    if (name == "help") {
      printUsage(stdout);
      return 0;
    }
    account = value;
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
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  std::string error;
  if (!parseOptions(args, {{"control", 'c', true}, {"kind", 'k', true}, {"units", 'u', true}}, &options,
                    &operands, &error)) {
    say(error);
    return usage();
  }
  if (!operands.empty()) {
    say("unexpected argument " + operands[0]);
    return usage();
  }
  // Kinds are only resolved after this loop, so --kind also applies to units listed before it:
  // "--units 0,3:flex --kind plain" makes unit 0 plain and unit 3 flex.
  for (const auto& [name, value] : options) {
    if (name == "control") controlPath = value;
    if (name == "kind") defaultKind = value;
    if (name == "units" && !parseUnits(value, &units)) return usage();
  }

  // Before any thread exists, so that every thread inherits the blocked stop signals.
  StopSignals signals;
  Presence presence;
  uint32_t checkPoint = 1;
  // Publishing comes before the core is created, so a second service gives up here without having
  // served anything.
  if (!presence.report("startPending", checkPoint++)) {
    say("not started: another zelFPService may be running");
    return 1;
  }

  auto core = std::make_unique<ServiceCore>();
  // How each swipe simulated in the background ended, for whoever waits for it.
  core->swipeSimulations().setNotice([](const std::string& line) { say(line); });
  // The first units are in place before any client can see the service.
  if (!core->units().setDefaultKind(defaultKind)) {
    say("unknown unit kind " + defaultKind);
    // From here on, each early return first withdraws the state published above.
    presence.report("stopped", 0);
    return 2;
  }
  for (const auto& [u, kind] : units) {
    // The kind is checked before insertion, so an unknown name ends the start with exit code 2.
    const std::string& k = kind.empty() ? defaultKind : kind;
    if (!core->units().knowsKind(k)) {
      say("unknown unit kind " + k);
      presence.report("stopped", 0);
      return 2;
    }
    core->insertUnit(u, k);
  }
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
  // Declared after `core`, whose reference the handler captures, so on leaving the function the
  // server's thread is joined before the core is destroyed.
  ControlServer control;
  if (!control.start(controlPath, [&core](const std::string& line) { return runControlCommand(*core, line); },
                     &error)) {
    say("no control socket: " + error);
    // The core already serves at this point, so this path goes through the same pending, stop and
    // withdraw steps as a normal shutdown.
    presence.report("stopPending", 1);
    core->stop();
    presence.report("stopped", 0);
    return 1;
  }
  say("running (pid " + std::to_string(platform::processId()) + "), control socket " + controlPath);
  // Ready for systemd once clients and the control socket can both be served.
  noticeReady("serving, control socket " + controlPath);

  // Stays 0 when the loop ends through the core's stop request, which selects the log text below.
  int stopSignal = 0;
  // Clients that died without unregistering are forgotten within a second.
  for (unsigned wake = 1; !core->stopRequested(); ++wake) {
    // Each wait lasts at most 200 ms, which bounds how long a stop request goes unnoticed; five
    // waits make up the one-second sweep for dead clients.
    stopSignal = signals.wait(200);
    if (stopSignal != 0) break;
    if (wake % 5 == 0) core->dropDeadClients();
  }
  say(stopSignal != 0 ? std::string("stopping on ") + StopSignals::name(stopSignal) : "stopping on request");
  noticeStopping();
  presence.report("stopPending", 1);
  // The control thread goes first because its handler works on the core; once this returns, no
  // command can still be running in it.
  control.stop();
  core->stop();
  // Withdrawn only after the core has stopped, so that another service does not start while this
  // one still serves its objects.
  presence.report("stopped", 0);
  say("stopped");
  return 0;
}

}  // namespace

// "ctl", "register", help and version are recognised only as the first argument; everything else
// is parsed as service options. Exceptions from any of the jobs end here as a message and exit
// code 1.
int runServiceMain(const std::vector<std::string>& args) {
  try {
    if (!args.empty() && args[0] == "ctl") return runControlClient(args);
    if (!args.empty() && args[0] == "register") return registerExecutable(args);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
      printUsage(stdout);
      return 0;
    }
    if (!args.empty() && (args[0] == "-V" || args[0] == "--version")) {
      std::printf("%s %s\n", kServiceName, ZEL_PROJECT_VERSION);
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
