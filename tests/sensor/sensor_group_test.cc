// SPDX-License-Identifier: LGPL-2.1-or-later
// SensorGroup: scans over one or all members, status and abort, finger position over the
// members, and the reference count that decides when a dynamic group goes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "image/sensor_data.h"
#include "sensor/sensor_fakes.h"

namespace zel {
namespace {

using test::HeldGroup;
using test::ScriptedSensor;

TEST(SensorGroup, EmptyGroupAnswers) {
  HeldGroup group;
  auto data = std::make_shared<SensorData>();
  EXPECT_EQ(group->beginPrintAcquisition(data, true, 100, 0, 0, 0, 1000, 8), 137);
  EXPECT_EQ(group->printAcquisitionStatus(), 137);
  EXPECT_EQ(group->isSensorAvailable(), 102);
  EXPECT_EQ(group->first(), nullptr);
  // The odd start value shows that the call writes its result: with no members it still succeeds
  // and gives the default position.
  FingerPosition out(5, 5, 5);
  EXPECT_TRUE(group->getFingerPosition(&out));
  EXPECT_EQ(out, FingerPosition());
}

TEST(SensorGroup, ScanningAllEndsAtTheFirstFinalStatusAndResetsEveryMember) {
  HeldGroup group;
  auto first = std::make_unique<ScriptedSensor>(group.group);
  auto second = std::make_unique<ScriptedSensor>(group.group);
  first->beginAnswers = second->beginAnswers = {104};
  // pick() repeats the last answer, so this member alone would stay at 104, still running, without
  // end; only the other member's 103 can end the group's scan.
  first->statusAnswers = {104};
  second->statusAnswers = {103};
  auto data = std::make_shared<SensorData>();
  EXPECT_EQ(group->beginPrintAcquisition(data, true, 100, 0, 0, 0, 1234, 4), 104);
  EXPECT_EQ(first->getAcquisitionTimeout(), 1234u);
  EXPECT_EQ(second->parametersSet.front(), (std::pair<uint16_t, uint16_t>(85, 4)));

  EXPECT_EQ(group->printAcquisitionStatus(), 103);
  // One poll ended the scan for both, so the member scripted to stay at 104 must also have its
  // scan count lowered and parameter 85 put back to 8, or it would stay busy with the changed
  // setting.
  for (ScriptedSensor* s : {first.get(), second.get()}) {
    EXPECT_EQ(s->printScans(), 0u);
    EXPECT_EQ(s->parametersSet.back(), (std::pair<uint16_t, uint16_t>(85, 8)));
  }
}

// The caller hears a failure and polls no further: a member that did start must not be left
// scanning (counted, its read running) until some later scan of the group runs into it.
TEST(SensorGroup, ScanningAllThatFailsToStartLeavesNoMemberScanning) {
  HeldGroup group;
  auto a = std::make_unique<ScriptedSensor>(group.group);
  auto b = std::make_unique<ScriptedSensor>(group.group);
  // The test does not assume the order of members: it asks the group which comes first and gives
  // the failure to the other, so that one member is already running when 110 comes back.
  auto* started = static_cast<ScriptedSensor*>(group->first());
  ScriptedSensor* failing = started == a.get() ? b.get() : a.get();
  started->beginAnswers = {104};
  failing->beginAnswers = {110};
  auto data = std::make_shared<SensorData>();
  EXPECT_EQ(group->beginPrintAcquisition(data, true, 100, 0, 0, 0, 1000, 4), 110);
  EXPECT_EQ(started->beginCalls, 1);
  EXPECT_EQ(started->abortCalls, 1);
  EXPECT_EQ(failing->abortCalls, 0);
  EXPECT_EQ(started->parametersSet.back(), (std::pair<uint16_t, uint16_t>(85, 8)));
  for (ScriptedSensor* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->printScans(), 0u);
    EXPECT_EQ(s->printTarget(), nullptr);
  }
  // 125 is also what a lone sensor answers when no scan was begun, so the group has dropped the
  // failed scan altogether.
  EXPECT_EQ(group->printAcquisitionStatus(), 125);
}

TEST(SensorGroup, ScanningAllWithEveryMemberClosedIsCancelled) {
  HeldGroup group;
  auto a = std::make_unique<ScriptedSensor>(group.group);
  auto b = std::make_unique<ScriptedSensor>(group.group);
  auto data = std::make_shared<SensorData>();
  ASSERT_EQ(group->beginPrintAcquisition(data, true, 100, 0, 0, 0, 1000, 8), 104);
  // Both members would answer 103 if polled, their scripted default, so 139 can only come from the
  // group finding none of them open.
  a->openFlag = b->openFlag = false;
  EXPECT_EQ(group->printAcquisitionStatus(), 139);
}

TEST(SensorGroup, SingleScanGoesToTheFirstMemberOnly) {
  HeldGroup group;
  auto a = std::make_unique<ScriptedSensor>(group.group);
  auto b = std::make_unique<ScriptedSensor>(group.group);
  auto data = std::make_shared<SensorData>();
  EXPECT_EQ(group->beginPrintAcquisition(data, false, 100, 0, 0, 0, 1000, 8), 104);
  EXPECT_EQ(a->beginCalls + b->beginCalls, 1);
  EXPECT_EQ(static_cast<ScriptedSensor*>(group->first())->beginCalls, 1);
  EXPECT_EQ(group->printAcquisitionStatus(), 103);
}

TEST(SensorGroup, FingerPositionOverMembers) {
  test::ManualClock clock;
  HeldGroup group;
  auto empty = std::make_unique<ScriptedSensor>(group.group);
  auto finger = std::make_unique<ScriptedSensor>(group.group);
  empty->beginAnswers = finger->beginAnswers = {103};
  finger->positionFromData = FingerPosition(20, 36, 1);
  FingerPosition out;
  EXPECT_TRUE(group->getFingerPosition(&out));
  EXPECT_EQ(out, FingerPosition(20, 36, 1));

  // A closed member is no failure; a failing open one is.
  finger->openFlag = false;
  // A sensor reuses its last position for up to 200 ms; without this step the cached answers would
  // hide the closed member and, further down, the failure.
  test::ManualClock::advance(1000);
  EXPECT_TRUE(group->getFingerPosition(&out));
  EXPECT_TRUE(out.fingerAbsent());
  empty->beginAnswers = {108};
  test::ManualClock::advance(1000);
  EXPECT_FALSE(group->getFingerPosition(&out));
}

TEST(SensorGroup, DynamicGroupGoesWithItsLastReferenceStaticOneStays) {
  SensorGroup* dynamicGroup = new SensorGroup(1);
  dynamicGroup->addRef();
  auto* sensor = new ScriptedSensor(dynamicGroup);  // holds a second reference
  EXPECT_EQ(dynamicGroup->refCount(), 2u);
  SensorGroup* holder = dynamicGroup;
  // The count falls from 2 to 1. release() clears the caller's pointer only when the group goes,
  // so holder keeps its value here.
  holder->release(&holder);
  EXPECT_EQ(holder, dynamicGroup);  // the sensor still holds it
  delete sensor;                   // drops the last reference: the group destroys itself
  // (ASan reports a leak or a use after free should either step go wrong.)

  SensorGroup staticGroup(0);
  // This object lives on the stack, so its last release must not delete it; the pointer passed in
  // stays set as well.
  staticGroup.addRef();
  SensorGroup* staticHolder = &staticGroup;
  staticGroup.release(&staticHolder);
  EXPECT_EQ(staticHolder, &staticGroup);
  EXPECT_EQ(staticGroup.refCount(), 0u);
  staticGroup.release(&staticHolder);  // never below 0
  EXPECT_EQ(staticGroup.refCount(), 0u);
}

TEST(SensorGroup, ReferencesFromManyThreadsAreNotLost) {
  SensorGroup* group = new SensorGroup(1);
  group->addRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([group] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread makes 2000 balanced pairs, 16000 in all. The reference taken before the
        // threads start keeps the count above 0, so no release here can destroy the group; a lost
        // update would leave the final count other than 1.
        group->addRef();
        group->release(nullptr);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(group->refCount(), 1u);
  SensorGroup* holder = group;
  group->release(&holder);
  EXPECT_EQ(holder, nullptr);
}

uint32_t huge(const char*) { return 4000000000u; }
int32_t noMap(void*) { return -1; }
constexpr SensorGroup::ServiceQueries kBoastingService{&huge, &noMap};

TEST(SensorGroup, UnitCountIsBoundedByTheMapSlots) {
  SensorGroup::setServiceQueries(&kBoastingService);
  HeldGroup group;
  EXPECT_EQ(group->unitsAvailable("c", "s"), 8u);
  // The -2 is the group's own answer to a null buffer; the query would have given -1.
  EXPECT_EQ(group->getSensorMap(nullptr), -2);
  SensorGroup::setServiceQueries(nullptr);
}

TEST(SensorGroup, StaticGroupIsMadeOnFirstRequest) {
  // The group is global to the process, so this holds only if no earlier test has asked for it.
  ASSERT_EQ(gpSensorGroup.load(), nullptr);
  SensorGroup* group = __zelGetSensorGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->isDynamic());
  EXPECT_EQ(__zelGetSensorGroup(), group);
  EXPECT_EQ(group->refCount(), 2u);
  // The global pointer is cleared before the delete, or a later request would return a destroyed
  // group. Releasing twice does not destroy a static group, so the test deletes it itself.
  gpSensorGroup.store(nullptr);
  group->release(nullptr);
  group->release(nullptr);
  delete group;
}

}  // namespace
}  // namespace zel
