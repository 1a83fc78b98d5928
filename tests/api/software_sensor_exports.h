// SPDX-License-Identifier: LGPL-2.1-or-later
// The capture exports against the in-process service with a software sensor that plays one
// synthesised swipe: pending for a while after each capture starts, then ready.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "image/sensor_data.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "handle_list_fixture.h"
#include "simulator/capture_file.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {

class SoftwareSensorExports : public HandleListFixture {
 protected:
  void SetUp() override {
    HandleListFixture::SetUp();
    if (HasFatalFailure()) return;

    sim::SynthesisOptions options;
    options.seed = 7;
    options.iterations = 3;  // any finger-like picture does; a quick one keeps the tests fast
    sim::FingerModel model;
    std::string error;
    ASSERT_TRUE(sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &model, &error)) << error;
    sim::SwipeDescription description;
    ASSERT_TRUE(sim::profileByName("normal", &description));
    sim::fillSensorData(sim::simulateSwipe(model, description), &played);
    ASSERT_TRUE(play(played, "swipe.zel"));

    ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 1, 0, &handle), ZELQUARNE_SENSOR_OK);
  }

  void TearDown() override {
    if (handle != nullptr) zelCloseSensor(handle);
    unsetenv("ZEL_SOFTWARE_SENSOR_FILE");
    HandleListFixture::TearDown();
  }

  // Writes the capture as a file in the scratch folder and makes it the one the sensor plays.
  static bool play(const SensorData& capture, const std::string& name) {
    const std::string file = scratchDir() + "/" + name;
    std::string error;
    if (!sim::writeCaptureFile(capture, file, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    setenv("ZEL_SOFTWARE_SENSOR_FILE", file.c_str(), 1);
    return true;
  }

  static ZELQUARNE_FINGERPRINT newRecord() {
    ZELQUARNE_FINGERPRINT r{};
    r.m_version = ZELQUARNE_RECORD_VERSION;
    return r;
  }

  // Polls until the scan leaves 104; bounded so that a stuck scan fails instead of hanging.
  static int32_t pollWhilePending(ZELQUARNE_SENSOR_HANDLE h, ZELQUARNE_FINGERPRINT* record) {
    int32_t status = ZELQUARNE_SENSOR_printPending;
    for (int i = 0; i < 2000 && status == ZELQUARNE_SENSOR_printPending; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      status = zelCaptureStatus(h, record);
    }
    return status;
  }
  int32_t pollWhilePending(ZELQUARNE_FINGERPRINT* record) { return pollWhilePending(handle, record); }

  SensorData played;  // the swipe the sensor plays unless a test chooses another file
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
};

}  // namespace zel::test
