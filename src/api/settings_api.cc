// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings exports: the orientation of delivered images, the lower-limit resolution, the
// security level, a handle's capture mode and image bit depth, the finger position of a
// handle's sensors, and two debugging entries that do nothing of substance.
#include <atomic>
#include <cstdint>

#include "api/call_frame.h"
#include "api/capture_delivery.h"
#include "api/find_zelquarne_version.h"
#include "api/frame_rows.h"
#include "api/security_level.h"
#include "api/settings_internal.h"
#include "sensor/sensor.h"
#include "sensor/sensor_handle.h"
#include "utility/library_settings.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Serves the C calls that read or change library settings, plus one query used inside the library.
// Calls that take a handle or deal with the security level run a lambda under runFramed and report
// through its status reference. Those with a handle pin it through SensorHandlePin and test the
// pin before use, because a handle that is not null may still fail to pin. The lower-limit DPI
// pair runs without a frame, so it catches exceptions itself.
constexpr uint32_t kYes = ZELQUARNE_SENSOR_yes;
constexpr uint32_t kNo = ZELQUARNE_SENSOR_no;

// Fills the record with the answer for an empty sensor. The null test is needed because the
// suspended branch of zelGetFingerPosition calls this without having checked the caller's record.
void setNoFinger(ZELQUARNE_FINGER_POSITION* block) {
  if (block == nullptr) return;
  block->fingerPresent = kNo;
  block->fingerFlag0 = kNo;
  block->fingerPresentNoFlag0 = kNo;
  block->fingerPercent = 0;
  block->fingerFlag1 = kNo;
}

}  // namespace

// Each failing path here leaves *depth untouched, so a caller must look at the status before using
// it.
int32_t xzelGetImageDataBitDepth(void* handle, uint16_t* depth) noexcept {
  return runFramed(
      withTraces(kFrameXzelGetImageDataBitDepth, "xzelGetImageDataBitDepth( %p ) --->",
                 "<--- xzelGetImageDataBitDepth( %p ): status=%ld"),
      FrameArg::pointer(handle), [&](int32_t& status) {
        // Set ahead of the tests so that a handle that is not null but cannot be pinned, which
        // returns early below, also ends as invalidParameter.
        status = ZELQUARNE_SENSOR_invalidParameter;
        if (handle == nullptr || depth == nullptr) {
          frameBadParams(kFrameXzelGetImageDataBitDepth, handle, status);
          return;
        }
        SensorHandlePin pin(handle);
        if (!pin) return;
        *depth = pin->getImageDataBitDepth();
        status = ZELQUARNE_SENSOR_OK;
      });
}

}  // namespace zel

using namespace zel;

// No argument is turned away here: both values go on as given and the answer is OK for each pair.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetImageOrientation(uint32_t rowOrder,
                                                                     uint32_t mirror) {
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelSetImageOrientation --->");
  setImageOrientation(rowOrder, mirror);
  return ZELQUARNE_SENSOR_OK;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetLowerLimitDPI(uint32_t dpi) {
  int32_t status = ZELQUARNE_SENSOR_OK;
  try {
    PersistentSetting* setting = settings::gpLowerLimitDPI;
    // The shared setting object is used when there is one. With a null gpLowerLimitDPI,
    // settings::make supplies one on the spot.
    if (setting != nullptr) {
      setting->setValue(dpi);
    } else {
      settings::make(settings::kLowerLimitDPI)->setValue(dpi);
    }
  } catch (...) {
    // An exception must not cross the C boundary, so it becomes a status. The closing trace still
    // runs and shows the DPI asked for, whether or not it was stored.
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false, "zelSetLowerLimitDPI caught exception");
    status = ZELQUARNE_SENSOR_invalidParameter;
  }
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelSetLowerLimitDPI: DPI=%lu, status=%ld",
            static_cast<unsigned long>(dpi), static_cast<long>(status));
  return status;
}

// Finds the setting object the same way as zelSetLowerLimitDPI. There is no status to return, so
// an exception is answered with 0.
extern "C" ZEL_EXPORT uint32_t zelGetLowerLimitDPI(void) {
  try {
    PersistentSetting* setting = settings::gpLowerLimitDPI;
    const uint32_t dpi = setting != nullptr ? setting->getValue()
                                            : settings::make(settings::kLowerLimitDPI)->getValue();
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelGetLowerLimitDPI(), DPI=%ld", static_cast<long>(dpi));
    return dpi;
  } catch (...) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelGetLowerLimitDPI caught exception (API)");
    return 0;
  }
}

// The first call after a load or reload may have to read the machine setting; later ones get the
// level held for the process.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSecurityLevel(uint32_t* pLevel) {
  return runFramed(withTraces(kFrameZelGetSecurityLevel, nullptr, "zelGetSecurityLevel( %p ), status=%ld"),
                   FrameArg::pointer(pLevel), [&](int32_t& status) {
                     if (pLevel == nullptr) {
                       frameBadParams(kFrameZelGetSecurityLevel, pLevel, status);
                       return;
                     }
                     *pLevel = securityLevel();
                     status = ZELQUARNE_SENSOR_OK;
                   });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetSecurityLevel(uint32_t level) {
  return runFramed(withTraces(kFrameZelSetSecurityLevel, "zelSetSecurityLevel( %d ) --->",
                              "zelSetSecurityLevel( %d ), status=%ld"),
                   FrameArg::integer(static_cast<int32_t>(level)), [&](int32_t& status) {
                     // Compared as a signed number, so 4294967295 becomes -1 and fails the lower
                     // bound. Zero has to be turned away too: setSecurityLevel stores what it is
                     // given, and securityLevel takes a stored 0 to mean that the setting has yet
                     // to be read.
                     const auto signedLevel = static_cast<int32_t>(level);
                     if (signedLevel < 1 || signedLevel > 3) {
                       status = ZELQUARNE_SENSOR_invalidParameter;
                       ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                                 "zelSetSecurityLevel( %lu ) FAILED, BAD PARAMS, status=%ld",
                                 static_cast<unsigned long>(level), static_cast<long>(status));
                       return;
                     }
                     setSecurityLevel(level);
                     status = ZELQUARNE_SENSOR_OK;
                   });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetCaptureMode(ZELQUARNE_SENSOR_HANDLE handle,
                                                               uint32_t mode) {
  return runFramed(withTraces(kFrameZelSetCaptureMode, "zelSetCaptureMode( %d ) --->",
                              "<--- zelSetCaptureMode( %d ), status=%ld"),
                   FrameArg::integer(static_cast<int32_t>(mode)), [&](int32_t& status) {
                     // Serves a null handle and also a mode other than 0 or 1, which leaves by the
                     // bare return further down. Mode 2 on a handle that pins gives
                     // invalidParameter; a handle that does not pin gives failed, whatever the
                     // mode.
                     status = ZELQUARNE_SENSOR_invalidParameter;
                     if (handle == nullptr) {
                       frameBadParams(kFrameZelSetCaptureMode, handle, status);
                       return;
                     }
                     SensorHandlePin pin(handle);
                     if (!pin) {
                       status = ZELQUARNE_SENSOR_failed;
                       return;
                     }
                     if (mode != 0 && mode != 1) return;
                     pin->CaptureMode(mode);
                     status = ZELQUARNE_SENSOR_OK;
                   });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerPosition(
    ZELQUARNE_SENSOR_HANDLE handle, ZELQUARNE_FINGER_POSITION* pPosition) {
  // Looked up before the frame starts because both lambdas below use it. The lookup result is
  // const, and the casts make it writable for the answer.
  auto* block = static_cast<ZELQUARNE_FINGER_POSITION*>(
      const_cast<void*>(FindZELQUARNEVersion(pPosition, ZELQUARNE_RECORD_VERSION)));
  return runFramed(
      withTraces(kFrameZelGetFingerPosition, nullptr, "zelGetFingerPosition( %p ), status=%ld"),
      FrameArg::pointer(handle),
      [&](int32_t& status) {
        if (handle == nullptr || block == nullptr) {
          frameBadParams(kFrameZelGetFingerPosition, handle, status);
          return;
        }
        // The default from here on: a failed pin and a failed position query both return it. A
        // handle without a sensor replaces it with its own sensor error.
        status = ZELQUARNE_SENSOR_failed;
        SensorHandlePin pin(handle);
        if (!pin) return;
        if (pin->getSensor() == nullptr) {
          status = pin->getSensorError();
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelGetFingerPosition( %p ) FAILED, no sensor, status=%ld", handle,
                    static_cast<long>(status));
          return;
        }
        FingerPosition position;
        if (!pin->getFingerPosition(&position)) {
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelGetFingerPosition( %p ) FAILED because gpSensorGroup->getFingerPosition "
                    "failed, status=%ld",
                    handle, static_cast<long>(status));
          return;
        }
        // The record is written only once the query has succeeded, so a failure in this lambda
        // leaves the caller's fields as they were.
        block->fingerFlag0 = position.flag0() ? kYes : kNo;
        block->fingerPresentNoFlag0 = position.presentWithoutFlag0() ? kYes : kNo;
        // Derived by negation: a position that is not reported as absent counts as present.
        block->fingerPresent = position.fingerAbsent() ? kNo : kYes;
        block->fingerFlag1 = position.flag1() ? kYes : kNo;
        block->fingerPercent = position.percentage();
        status = ZELQUARNE_SENSOR_OK;
      },
      [&](int32_t& status) {
        // While suspended no finger can be on the sensor, and the caller is not failed for it.
        setNoFinger(block);
        status = ZELQUARNE_SENSOR_OK;
      });
}

extern "C" ZEL_EXPORT int32_t zelDbgGet(uint32_t* a, uint32_t* b) {
  // Either pointer may be null; the other one is still cleared.
  if (a != nullptr) *a = 0;
  if (b != nullptr) *b = 0;
  return 0;
}

extern "C" ZEL_EXPORT void zelDbgSet(uint64_t) {}
