// SPDX-License-Identifier: LGPL-2.1-or-later
// GPIO exports: configure, read and set the sensor's two general-purpose lines through the
// handle's line operations (which send the sensor's GPIO command).
#include <cstdint>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "protocol/status_codes.h"
#include "sensor/sensor_handle.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// The steps the four exports share: a null handle is -2 with the bad-params line, a handle
// not in the list `unknown`; otherwise the operation's status.
template <class Operation>
int32_t runGPIO(const FrameRow& row, void* handle, int32_t unknown, Operation&& operation) {
  // Runs the four GPIO exports along one path. Each export makes a constant copy of its frame row
  // with an exit format and passes runGPIO a lambda for the line operation. Inside runFramed the
  // handle is tested for null, then pinned, and only then does the lambda run on the pinned
  // object.
  return runFramed(row, FrameArg::pointer(handle), [&](int32_t& status) {
    if (handle == nullptr) {
      frameBadParams(row, handle, status);
      return;
    }
    // The pin is a named local so that it lasts until the operation has returned.
    SensorHandlePin pin(handle);
    if (!pin) {
      status = unknown;
      return;
    }
    status = operation(*pin.get());
  });
}

// Null for the entry format: only the exit text is supplied.
constexpr FrameRow gpioRow(FrameRow row, const char* exit) { return withTraces(row, nullptr, exit); }

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConfigureGPIn(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                              uint32_t active) {
  static constexpr FrameRow kRow = gpioRow(kFrameZelConfigureGPIn, "zelConfigureGPIn( %p ), status=%ld");
  return runGPIO(kRow, handle, status::failed,
                 [&](_SENSOR_HANDLE& h) { return h.configureGPIn(line, active); });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetGPIn(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                        uint32_t* value) {
  static constexpr FrameRow kRow = gpioRow(kFrameZelGetGPIn, "zelGetGPIn( %p ), status=%ld");
  return runGPIO(kRow, handle, status::failed, [&](_SENSOR_HANDLE& h) {
    // The local does not hide the namespace, since a name before :: is looked up among namespaces
    // and types only. frameBadParams replaces this OK.
    int32_t status = status::OK;
    // Tested after the pin, so an unlisted handle with a null value answers failed, not bad
    // parameters.
    if (value == nullptr) {
      frameBadParams(kRow, handle, status);
      return status;
    }
    bool high = false;
    const int32_t result = h.getGPIn(line, &high);
    // On failure the caller's value stays as it was.
    if (result == status::OK) *value = high ? 1 : 0;
    return result;
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetGPOut(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                         uint32_t value) {
  static constexpr FrameRow kRow = gpioRow(kFrameZelSetGPOut, "zelSetGPOut( %p ), status=%ld");
  // Only exactly 1 sets the line high; 2 is passed on as 0. An unlisted handle answers
  // invalidParameter here, where the other three answer failed.
  return runGPIO(kRow, handle, status::invalidParameter,
                 [&](_SENSOR_HANDLE& h) { return h.setGPOut(line, value == 1 ? 1 : 0); });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConfigureGPOut(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                               uint32_t period, uint32_t value) {
  static constexpr FrameRow kRow = gpioRow(kFrameZelConfigureGPOut, "zelConfigureGPOut( %p ), status=%ld");
  // The same mapping of value to 1 or 0; line and period go through unchanged.
  return runGPIO(kRow, handle, status::failed,
                 [&](_SENSOR_HANDLE& h) { return h.configureGPOut(line, period, value == 1 ? 1 : 0); });
}
