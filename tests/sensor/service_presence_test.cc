// SPDX-License-Identifier: LGPL-2.1-or-later
// Service presence: the start wait against scripted service states (a rising check point is
// waited for beyond the time-out, a stuck one is not), and the service check's results.
#include "sensor/service_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/code_signature.h"
#include "platform/system/service_manager.h"
#include "trace_capture.h"

namespace zel::test {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// Answers queries from a script: each queryStatus takes the next status (the last one repeats).
class ScriptedServiceManager final : public platform::ServiceManager {
 public:
  // Needs at least one entry before a query is allowed to succeed: on an empty vector size() - 1
  // wraps to a huge value and the index computed in queryStatus runs out of range.
  std::vector<ServiceStatus> statuses;
  size_t failOnQuery = 0;  // this query and all later ones fail with failCode
  uint32_t failCode = 0;
  uint32_t pathResult = 0;
  std::string path = "/usr/sbin/zelFPService";
  uint32_t verifyResult = 0;
  // Counts queries from 1 and doubles as the position in the script, so a test sets it back to 0
  // to play a script from its first status again.
  size_t queries = 0;

  uint32_t registerService(const std::string&, const std::string&, const std::string&) override { return 0; }
  uint32_t publishStatus(const std::string&, ServiceState, uint32_t, uint32_t) override { return 0; }
  void unpublishStatus(const std::string&) override {}
  uint32_t queryExecutablePath(const std::string&, char* buffer, size_t size) override {
    if (pathResult != 0) return pathResult;
    // The terminating null needs room too: a path of 10 characters is refused for a buffer of 10
    // bytes and fits one of 11.
    if (path.size() + 1 > size) return platform::kServiceBufferTooSmall;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  }
  uint32_t queryStatus(const std::string&, ServiceStatus* status) override {
    ++queries;
    // With failOnQuery 0 the script plays undisturbed. With 2, query 1 is answered from the
    // script, and query 2 and those after it return failCode and leave *status as it was. The
    // count goes up before this test, so failing queries are counted as well.
    if (failOnQuery != 0 && queries >= failOnQuery) return failCode;
    *status = statuses[std::min(queries - 1, statuses.size() - 1)];
    return 0;
  }
  uint32_t verifyService(const std::string&, std::string* verified) override {
    // The path is handed out even when verifyResult is a failure, so a caller has to go by the
    // return value.
    if (verified) *verified = path;
    return verifyResult;
  }
};

class ServicePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new manager per test starts with an empty script and no failures. The fixture keeps its
    // own reference, so a test can change the script while the platform layer is using the same
    // object.
    manager = std::make_shared<ScriptedServiceManager>();
    platform::setServiceManager(manager);
  }
  void TearDown() override { platform::setServiceManager(nullptr); }
  std::shared_ptr<ScriptedServiceManager> manager;
};

ServiceStatus status(ServiceState state, uint32_t checkPoint = 0, uint32_t waitHint = 0) {
  ServiceStatus s;
  s.state = state;
  s.checkPoint = checkPoint;
  s.waitHint = waitHint;
  return s;
}

TEST_F(ServicePresence, StartWaitFollowsTheCheckPoint) {
  struct Case {
    const char* name;
    std::vector<ServiceStatus> script;
    uint32_t timeoutMs;
    bool runs;
    const char* line;  // expected error line, or null
  };
  std::vector<ServiceStatus> rising;
  // 12 reports 20 ms apart, each one further: 240 ms of progress against a 60 ms time-out.
  for (uint32_t cp = 1; cp <= 12; ++cp) rising.push_back(status(ServiceState::startPending, cp, 20));
  // The thirteenth status ends the wait. As the last entry it would also be repeated for further
  // queries.
  rising.push_back(status(ServiceState::running));
  std::vector<ServiceStatus> slowNoLimit(rising.begin(), rising.end());
  for (auto& s : slowNoLimit) s.checkPoint = 1;  // no progress at all, but no time-out either

  const std::vector<Case> cases = {
      {"running at once", {status(ServiceState::running)}, 100, true, nullptr},
      {"rising check point outlasts the time-out", rising, 60, true, nullptr},
      {"stuck check point", {status(ServiceState::startPending, 3, 10)}, 60, false,
       "Timeout waiting for service (zelFPService) to start"},
      {"stopped", {status(ServiceState::stopped)}, 60, false, "Timeout waiting for service (zelFPService) to start"},
      {"time-out 0 waits until it runs", slowNoLimit, 0, true, nullptr},
  };
  // The cases share one manager, so the script and the query count are both set anew before the
  // wait; otherwise a case would start in the middle of its script.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager->statuses = c.script;
    manager->queries = 0;
    TraceCapture trace;
    EXPECT_EQ(waitForServiceStart(kServiceName, c.timeoutMs), c.runs);
    // A null line means that the trace is not looked at, which is so for the cases that end with
    // the service running.
    if (c.line) {
      EXPECT_TRUE(trace.contains(c.line)) << trace.all();
    }
  }
  // The rising case really was waited for past its time-out: every report was read.
  manager->statuses = rising;
  manager->queries = 0;
  ASSERT_TRUE(waitForServiceStart(kServiceName, 60));
  // 13 queries: the 12 pending reports and the running one. A smaller count would mean that the
  // wait ended early, a larger one that it went on asking after the service ran.
  EXPECT_EQ(manager->queries, rising.size());
}

TEST_F(ServicePresence, StartWaitFailsWhenTheStateCannotBeRead) {
  manager->statuses = {status(ServiceState::startPending, 1, 10)};
  {
    // The very first query fails, which is expected to be reported as a failure to open the
    // service. The time-out is 0 in both blocks, so the failed query is what has to end the wait.
    manager->failOnQuery = 1;
    manager->failCode = platform::kServiceNotRegistered;
    TraceCapture trace;
    EXPECT_FALSE(waitForServiceStart(kServiceName, 0));
    EXPECT_TRUE(trace.contains("OpenService() failed - service = zelFPService")) << trace.all();
  }
  {
    // The count must go back to 0: the first block left it above 0, so the next query would
    // already reach failOnQuery = 2 and the pending status would never be read before the failure.
    manager->queries = 0;
    manager->failOnQuery = 2;
    manager->failCode = 5;
    TraceCapture trace;
    EXPECT_FALSE(waitForServiceStart(kServiceName, 0));
    EXPECT_TRUE(trace.contains("QueryServiceStatus() failed - error = 0x00000005")) << trace.all();
  }
}

TEST_F(ServicePresence, ServiceCheckReturnsTheFailingStepsCode) {
  struct Case {
    const char* name;
    uint32_t pathResult;
    std::string path;
    uint32_t verifyResult;
    uint32_t expected;
  };
  // The unknown service and the overlong path fail while the path is fetched, the unsigned and
  // altered files in the verification after it. The overlong path has kServicePathMax + 1
  // characters before its terminating null is counted.
  const std::vector<Case> cases = {
      {"signed", 0, "/usr/sbin/zelFPService", 0, 0},
      {"unknown service", platform::kServiceNotRegistered, "", 0, platform::kServiceNotRegistered},
      {"unsigned", 0, "/usr/sbin/zelFPService", platform::kTrustNoSignature, platform::kTrustNoSignature},
      {"altered", 0, "/usr/sbin/zelFPService", platform::kTrustBadDigest, platform::kTrustBadDigest},
      {"path longer than the buffer", 0, "/" + std::string(kServicePathMax, 'a'), 0,
       platform::kServiceBufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager->pathResult = c.pathResult;
    manager->path = c.path;
    manager->verifyResult = c.verifyResult;
    TraceCapture trace;
    EXPECT_EQ(checkService(kServiceName), c.expected);
    // The verification line is expected just where the check got as far as verifying, so the two
    // cases that fail while fetching the path are left out.
    if (c.pathResult == 0 && c.expected != platform::kServiceBufferTooSmall) {
      char line[512];
      std::snprintf(line, sizeof line, "VVerifyFileSignature( %s ) returning 0x%08lx (%s)", c.path.c_str(),
                    static_cast<unsigned long>(c.expected), platform::trustMessage(c.expected));
      EXPECT_TRUE(trace.contains(line)) << trace.all();
    }
  }
}

}  // namespace
}  // namespace zel::test
