// SPDX-License-Identifier: LGPL-2.1-or-later
// TTA exports: attach a TTA listener to a handle, and take it away again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "protocol/status_codes.h"
#include "sensor/sensor.h"
#include "sensor/sensor_handle.h"
#include "sensor/tta_listener.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// The test for a listener and the attaching of a new one happen as one step, so that two
// registrations on one handle cannot both attach. A listener is stopped outside it.
std::mutex& ttaAttachLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRegisterTTAHandler(ZELQUARNE_SENSOR_HANDLE handle,
                                                                   ZELQUARNE_TTA_CALLBACK callback) {
  return runFramed(kFrameZelRegisterTTAHandler, FrameArg::pointer(handle), [&](int32_t& status) {
    if (handle == nullptr || callback == nullptr) {
      frameBadParams(kFrameZelRegisterTTAHandler, handle, status);
      return;
    }
    status = status::invalidParameter;
    SensorHandlePin pin(handle);
    if (pin) {
      status = status::failed;
      std::lock_guard lock(ttaAttachLock());
      Sensor* sensor = pin->getTTAListener() == nullptr ? pin->getSensor() : nullptr;
      if (sensor != nullptr) {
        auto listener = std::unique_ptr<TTA_Listener>(new (std::nothrow) TTA_Listener(callback, sensor->unitNumber(), handle));
        if (listener != nullptr && listener->state() != 0) {
          pin->setTTAListener(std::move(listener));
          status = status::OK;
        }
      }
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelRegisterTTAHandler()");
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelUnregisterTTAHandler(ZELQUARNE_SENSOR_HANDLE handle) {
  return runFramed(kFrameZelUnregisterTTAHandler, FrameArg::pointer(handle), [&](int32_t& status) {
    if (handle == nullptr) {
      frameBadParams(kFrameZelUnregisterTTAHandler, handle, status);
      return;
    }
    status = status::invalidParameter;
    std::unique_ptr<SensorHandleAttachment> listener;
    {
      SensorHandlePin pin(handle);
      std::lock_guard lock(ttaAttachLock());
      if (pin && pin->getTTAListener() != nullptr) {
        const auto* tta = dynamic_cast<const TTA_Listener*>(pin->getTTAListener());
        if (tta != nullptr && tta->isListenerThread()) {
          // Stopping waits for the listener's thread, which is this one.
          status = status::failed;
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelUnregisterTTAHandler( %p ) refused: called from its own callback", handle);
        } else {
          listener = pin->takeTTAListener();
          status = status::OK;
        }
      }
    }
    listener.reset();
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelUnregisterTTAHandler()");
  });
}
