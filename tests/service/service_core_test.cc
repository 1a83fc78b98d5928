// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's own rules, below the transport: reply shaping, unit slots, control lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "service/core/command_dispatcher.h"
#include "service/core/notification_registry.h"
#include "service/core/control_commands.h"
#include "service/core/service_core.h"
#include "service/core/unit_table.h"
#include "support/helper_process.h"

namespace zel::service {
namespace {

using protocol::CommandBlock;

// Exercises the service's inner parts directly, with no transport and no running service. Requests
// go through a CommandDispatcher by hand, and registrations, unit slots and control lines go to
// the objects that keep them. Blocks holds one zeroed request with recognisable header values and
// a separate reply block, so a test can tell echoed fields from ones a handler wrote. Most tests
// run a table of cases against one shared object, so the state left by earlier rows counts for
// later ones.
struct Blocks {
  std::unique_ptr<CommandBlock> in = std::make_unique<CommandBlock>();
  std::unique_ptr<CommandBlock> out = std::make_unique<CommandBlock>();
  Blocks(uint32_t type, uint32_t lengthIn, uint32_t lengthOut) {
    std::memset(in.get(), 0, sizeof *in);
    in->requestType = type;
    in->lengthIn = lengthIn;
    in->lengthOut = lengthOut;
    in->sequenceNumberIn = 41;
    in->processID = 1234;
    in->threadID = 5678;
    in->ticksIn = 99;
  }
};

TEST(CommandDispatcher, RepliesEchoTheRequestAndNeverDeliverMoreThanAsked) {
  CommandDispatcher d;
  d.set(protocol::kGetSensorMap, [](ServiceRequest& r) {
    // A careless handler: rewrites the echo fields and offers everything it has.
    r.out.requestType = 99;
    r.out.processID = 0;
    r.out.threadID = 0;
    r.out.sequenceNumberOut = 7;
    r.out.lengthOut = protocol::kReplyPayloadSize;
    r.out.lengthIn = 500;
    r.out.status = 100;
  });
  d.set(protocol::kSendCommand, [](ServiceRequest& r) {
    // With a request of 10 bytes this claims 11, one more than was sent. The expected lengthIn is
    // then 0 while the handler's status 100 still stands.
    r.out.lengthIn = r.in.lengthIn + 1;
    r.out.status = 100;
  });
  d.set(protocol::kCloseUnit, [](ServiceRequest&) { throw std::runtime_error("unit gone"); });

  // Each row gives the request and what must reach the client. The first handler always offers
  // kReplyPayloadSize bytes, so asking for 28 delivers 28, and asking for 0xFFFFFFFF delivers
  // kReplyPayloadSize, the smaller of the two.
  const struct {
    uint32_t type, lengthIn, lengthOut;
    int32_t status;
    uint32_t deliveredOut, deliveredIn;
  } cases[] = {
      {protocol::kGetSensorMap, 0, 28, 100, 28, 0},
      {protocol::kGetSensorMap, 0, 0xFFFFFFFFu, 100, protocol::kReplyPayloadSize, 0},
      {protocol::kSendCommand, 10, 8, 100, 0, 0},  // a longer rewritten command is dropped
      {protocol::kCloseUnit, 0, 0, -1, 0, 0},      // a throwing handler answers "failed"
      {11, 0, 16, -3, 0, 0},                       // no handler: not implemented
      {500, 0, 16, -3, 0, 0},
  };
  for (const auto& c : cases) {
    Blocks b(c.type, c.lengthIn, c.lengthOut);
    // The last argument is the service's tick count, which must come back as ticksOut.
    d.dispatch(*b.in, *b.out, 1000);
    EXPECT_EQ(b.out->status, c.status) << c.type;
    EXPECT_EQ(b.out->lengthOut, c.deliveredOut) << c.type;
    EXPECT_EQ(b.out->lengthIn, c.deliveredIn) << c.type;
    EXPECT_EQ(b.out->requestType, c.type);
    EXPECT_EQ(b.out->processID, 1234u);
    EXPECT_EQ(b.out->threadID, 5678u);
    EXPECT_EQ(b.out->sequenceNumberIn, 41);
    // The first handler wrote 7 here. The reply must still carry the request's own 41, because the
    // client matches replies to requests by this number.
    EXPECT_EQ(b.out->sequenceNumberOut, 41);
    EXPECT_EQ(b.out->ticksIn, 99u);
    EXPECT_EQ(b.out->ticksOut, 1000u);
  }
}

// A client process that does nothing until it is killed.
ZEL_TEST_HELPER(idle_client) {
  // The sleep ends by itself after a minute, so a helper that was never killed does not linger.
  platform::sleepMs(60000);
  return 0;
}

// Registrations belong to processes: those of processes that have ended (reaped or still a
// zombie) go, their events closed, when the service sweeps and when it tells its clients of a
// change; those of running processes stay.
TEST(NotificationRegistry, RegistrationsOfEndedProcessesAreDroppedWithTheirEvents) {
  NotificationRegistry registry;
  uint64_t token = 0;
  std::string name;
  // A refused registration must leave no entry behind, hence the size check that follows.
  EXPECT_FALSE(registry.add(0x7FFFFFF0u, &token, &name)) << "no such process";
  EXPECT_EQ(registry.size(), 0u);

  // One client process per row: how it ends, and whether its registration should outlive the first
  // sweep. The event name is filled in by add().
  struct Case {
    const char* what;
    bool kill, reap, kept;
    test::HelperProcess client;
    std::string event;
  };
  Case cases[] = {
      {"killed and reaped", true, true, false, {}, {}},
      {"killed, not yet reaped", true, false, false, {}, {}},
      {"still running", false, false, true, {}, {}},
  };
  for (Case& c : cases) {
    c.client = test::HelperProcess::start("idle_client");
    ASSERT_TRUE(c.client.started());
    ASSERT_TRUE(registry.add(static_cast<uint32_t>(c.client.pid()), &token, &c.event)) << c.what;
  }
  std::string own;
  ASSERT_TRUE(registry.add(platform::processId(), &token, &own));
  for (Case& c : cases) {
    if (!c.kill) continue;
    c.client.kill();
    // Waiting reaps the child and frees its PID. The other branch leaves a zombie whose PID still
    // exists, so a check for the bare PID would take it for running.
    if (c.reap) c.client.wait();
    else ASSERT_TRUE(c.client.waitEndedUnreaped(10000));
  }
  // Four registrations exist: three helpers and this test process. Two helpers have ended, so two
  // entries go and two stay.
  EXPECT_EQ(registry.dropDeparted(), 2u);
  EXPECT_EQ(registry.size(), 2u);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Event event;
    // The idle clients never open their events, so the name can be opened only while the registry
    // itself holds the event.
    EXPECT_EQ(platform::isOk(event.open(c.event)), c.kept) << "the service no longer holds the event";
  }

  // Telling the clients of a change forgets the dead ones too.
  cases[2].client.kill();
  cases[2].client.wait();
  registry.signalAll();
  EXPECT_EQ(registry.size(), 1u);
  platform::Event ownEvent;
  ASSERT_TRUE(platform::isOk(ownEvent.open(own)));
  // A zero wait only polls: signalAll() must have set the event before it returned.
  EXPECT_TRUE(ownEvent.wait(0).acquired()) << "the living client was told";
}

TEST(UnitTable, SlotsAreUnitNumbersZeroToSeven) {
  UnitTable units;
  EXPECT_TRUE(units.insert(0));
  EXPECT_TRUE(units.insert(7));
  EXPECT_FALSE(units.insert(7)) << "occupied";
  EXPECT_FALSE(units.insert(8)) << "unit 8 is never a sensor";
  EXPECT_FALSE(units.remove(3));
  auto map = std::make_unique<protocol::SensorMap>();
  // The 0xAA fill makes sure fillMap() writes the empty slots too. A slot it skipped would read
  // 0xAAAAAAAA instead of kEmptyUnit.
  std::memset(map.get(), 0xAA, sizeof *map);
  units.fillMap(map.get());
  EXPECT_EQ(map->unitCount, 2u);
  for (uint32_t slot = 0; slot < protocol::kMaxUnits; ++slot)
    EXPECT_EQ(map->entries[slot].unitNumber, slot == 0 || slot == 7 ? slot : protocol::kEmptyUnit);

  // Sensors of later kinds plug in through the factory.
  struct Custom : ServiceUnit {
    using ServiceUnit::ServiceUnit;
    int32_t open(uint8_t, uint8_t) override { return 110; }
  };
  // The factory applies to units inserted from now on. Unit 4 answers 110 from Custom, while unit
  // 0, inserted earlier, keeps the built-in answer 103.
  units.setFactory([](uint32_t unit) { return std::make_shared<Custom>(unit); });
  ASSERT_TRUE(units.insert(4));
  EXPECT_EQ(units.get(4)->open(0, 0), 110);
  EXPECT_EQ(units.get(0)->open(0, 0), 103);
}

TEST(ControlCommands, LinesAreParsedStrictly) {
  static constexpr const char* kSensorFaultUsage =
      "error usage: sensor-fault N refuse-setparam-85 on|off | silent on|off | fail-gpio on|off | "
      "drop-info-once | calibrate MS | info-param ID VALUE|off";
  ServiceCore core;  // not started: the control language works on the unit table alone
  // The rows depend on their order, since all of them act on one core: unit 3 is inserted, refused
  // as a duplicate, removed, then found empty. The info-param rows mark the limits: ID 121 and
  // value 65535 are accepted, ID 122 and value 65536 are not.
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"insert 3", "ok"},         {"insert 3", "error slot occupied"},
      {"insert 8", "error unit numbers are 0 to 7"}, {"insert -1", "error unit numbers are 0 to 7"},
      {"insert 3x", "error unit numbers are 0 to 7"}, {"insert", "error unit numbers are 0 to 7"},
      {"insert 123", "error unit numbers are 0 to 7"}, {"remove 3", "ok"},
      {"remove 3", "error slot empty"}, {"suspend", "error not running or already suspended"},
      {"ping", "ok pong"},        {"", "error unknown command"},
      {"INSERT 1", "error unknown command"},
      // A Kx7 unit's fault switches, as tests give them.
      {"insert 2 --kind kx7", "ok"}, {"sensor-fault 2 info-param 11 288", "ok"},
      {"sensor-fault 2 info-param 11 off", "ok"}, {"sensor-fault 2 info-param 121 65535", "ok"},
      {"sensor-fault 2 info-param 122 1", kSensorFaultUsage}, {"sensor-fault 2 info-param 11 65536", kSensorFaultUsage},
      {"sensor-fault 2 info-param 11", kSensorFaultUsage}, {"sensor-fault 2 info-param x 1", kSensorFaultUsage},
      {"sensor-fault 2 calibrate 12345678", kSensorFaultUsage}, {"sensor-fault 2 silent maybe", kSensorFaultUsage},
      {"sensor-fault 3 info-param 11 1", "error no kx7 unit in that slot"},
  };
  for (const auto& c : cases) EXPECT_EQ(runControlCommand(core, c.line), c.reply) << "'" << c.line << "'";
  // None of the lines above may have requested a stop, so this check has to come before the real
  // stop command.
  EXPECT_FALSE(core.stopRequested());
  EXPECT_EQ(runControlCommand(core, "stop"), "ok stopping");
  EXPECT_TRUE(core.stopRequested());
}

}  // namespace
}  // namespace zel::service
