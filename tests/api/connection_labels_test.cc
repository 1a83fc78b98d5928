// SPDX-License-Identifier: LGPL-2.1-or-later
// The labels a caller hands to zelConnectToSensor belong to the caller: the library keeps its
// own copies, so a connection made from buffers that later change or are freed is still found
// by the same labels, and null labels are the empty ones. Under the address sanitizer a kept
// pointer into a freed buffer stops the test.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "handle_list_fixture.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

constexpr uint32_t kSoftware = ZELQUARNE_KIND_SOFTWARE;

class ConnectionLabels : public test::HandleListFixture {
 protected:
};

TEST_F(ConnectionLabels, CallersBuffersMayChangeOrGoOnceConnected) {
  auto comm = std::make_unique<char[]>(32);
  auto label = std::make_unique<char[]>(32);
  std::strcpy(comm.get(), "appComm");
  std::strcpy(label.get(), "Front door");
  ZELQUARNE_SENSOR_HANDLE first = nullptr;
  ASSERT_EQ(zelConnectToSensor(comm.get(), label.get(), 3, kSoftware, 1, 0, &first), ZELQUARNE_SENSOR_OK);
  // The caller reuses its buffers and then frees them.
  std::strcpy(comm.get(), "other");
  std::strcpy(label.get(), "Back door");
  comm.reset();
  label.reset();

  // The same labels (in any case) find the same connection; others make a new one.
  ZELQUARNE_SENSOR_HANDLE again = nullptr, other = nullptr;
  ASSERT_EQ(zelConnectToSensor("APPCOMM", "front DOOR", 3, kSoftware, 1, 0, &again), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(again, first);
  ASSERT_EQ(zelConnectToSensor("other", "Back door", 3, kSoftware, 1, 0, &other), ZELQUARNE_SENSOR_OK);
  EXPECT_NE(other, first);
  EXPECT_EQ(listed(), 2);

  // Null labels are empty ones: they connect, and "" finds that connection.
  ZELQUARNE_SENSOR_HANDLE nulls = nullptr, empties = nullptr, halfNull = nullptr;
  ASSERT_EQ(zelConnectToSensor(nullptr, nullptr, 0, kSoftware, 1, 0, &nulls), ZELQUARNE_SENSOR_OK);
  ASSERT_EQ(zelConnectToSensor("", "", 0, kSoftware, 1, 0, &empties), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(empties, nulls);
  ASSERT_EQ(zelConnectToSensor(nullptr, "", 0, kSoftware, 1, 0, &halfNull), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(halfNull, nulls);
  EXPECT_EQ(zelIsSensorAvailable(nulls), 101);
  EXPECT_EQ(listed(), 3);

  for (ZELQUARNE_SENSOR_HANDLE h : {first, other, nulls}) EXPECT_EQ(zelCloseSensor(h), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(listed(), 0);
}

}  // namespace
}  // namespace zel
