// SPDX-License-Identifier: LGPL-2.1-or-later
// The in-process service with the library's handle list and its static sensor group made as
// initialisation makes them, and the frame told they are there: what the connection and capture
// exports need, without the rest of initialisation.
#pragma once

#include <gtest/gtest.h>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "service_fixture.h"

namespace zel::test {

class HandleListFixture : public InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    ASSERT_TRUE(createSensorHandleList());
    auto* group = new SensorGroup(0);
    group->addRef();
    gpSensorGroup.store(group);
    setHandleValidator(&isListedSensorHandle);
    setFrameGlobalPresent(kNeedConnect, true);
  }
  void TearDown() override {
    destroySensorHandleList();
    SensorGroup* group = gpSensorGroup.exchange(nullptr);
    if (group != nullptr) {
      group->release(&group);
      delete group;
    }
    setFrameGlobalPresent(kNeedConnect, false);
    setHandleValidator(nullptr);
    InProcessService::TearDown();
  }
  static int32_t listed() { return gpSensorHandles.load()->count(); }
};

}  // namespace zel::test
