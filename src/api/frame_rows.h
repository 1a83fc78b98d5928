// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame row of every framed export: readiness form, needed globals, separator, shortcut,
// wait and initial status. The exports use these rows (adding their own trace formats and
// handle check with withTraces / designated copies); tests walk them as one table.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/call_frame.h"
#include "protocol/status_codes.h"

namespace zel {

// zelIsSensorAvailable writes its exit line only when its status changes; it starts at -1.
inline std::atomic<int32_t> gIsSensorAvailableLastExit{-1};

// Builds the per-export settings at compile time. Two constexpr builders, frameS and frameG, fill
// in what a form has in common; withTraces or a lambda called on the spot then changes the fields
// in which one export differs. An export hands its row, or a copy with its own trace formats, to
// runFramed, and kAllFrameRows gathers the addresses for table walks. The rows are constant; the
// last exit status of zelIsSensorAvailable is the one mutable value here.
inline constexpr uint32_t kNeedConnect = kNeedHandleSemaphore | kNeedGroup | kNeedHandleList;
// Unlike connecting, closing does not list the sensor group among its needs.
inline constexpr uint32_t kNeedClose = kNeedHandleSemaphore | kNeedHandleList;

// S form rows: no shortcut; `waits` with the suspended code 138.
constexpr FrameRow frameS(const char* name, uint32_t needs, char sep, bool waits, int32_t initial) {
  // A row that does not wait carries 0 as its suspended status: zelSetCaptureMode gets 0,
  // zelConnectToSensor gets status::suspended.
  return FrameRow{.name = name, .form = FrameForm::S, .needs = needs, .separator = sep,
                  .hasShortcut = false, .shortcut = 0, .waits = waits,
                  .suspendedStatus = waits ? status::suspended : 0, .initial = initial};
}

constexpr FrameRow frameG(const char* name, uint32_t needs, int32_t shortcut, int32_t suspended) {
  // This form always waits and always has a shortcut. The suspended status is a parameter because
  // the exports differ: closing answers suspended, capturing answers operationCancelled.
  return FrameRow{.name = name, .form = FrameForm::G, .needs = needs, .separator = '-',
                  .hasShortcut = true, .shortcut = shortcut, .waits = true,
                  .suspendedStatus = suspended, .initial = status::invalidParameter};
}

inline constexpr FrameRow kFrameZelConnectToSensor =
    withTraces(frameS("zelConnectToSensor", kNeedConnect, '-', true, status::invalidParameter),
               "zelConnectToSensor( sensorIndex %d ) --->",
               "<--- zelConnectToSensor( sensorIndex %d ), status=%ld");
// The shortcut answers OK but a suspend answers suspended, so a caller can tell the two apart.
inline constexpr FrameRow kFrameZelCloseSensorWorker =
    frameG("zelCloseSensorWorker", kNeedClose, status::OK, status::suspended);
// The name has no "Worker", unlike the close and capture rows, whose strings keep it.
inline constexpr FrameRow kFrameZelGetSensorInfoWorker =
    frameS("zelGetSensorInfo", kNeedHandleList, ':', true, status::invalidParameter);
// The lambda runs at compile time and sets a field that frameS has no parameter for.
inline constexpr FrameRow kFrameZelIsSensorAvailable = [] {
  FrameRow r = frameS("zelIsSensorAvailable", kNeedHandleList, '-', false, status::no);
  // The atomic has static storage, so its address is a constant and may sit in a constexpr row.
  // Every call through this row shares it, whatever the thread.
  r.lastExit = &gIsSensorAvailableLastExit;
  return r;
}();
// Needs no globals. The entry format takes one pointer, the exit format a pointer and then a long
// status; arguments must keep that order.
inline constexpr FrameRow kFrameZelGetSensorDeviceInfo =
    withTraces(frameS("zelGetSensorDeviceInfo", 0, ':', true, status::invalidParameter),
               "zelGetSensorDeviceInfo( %p ) --->", "<--- zelGetSensorDeviceInfo( %p ), status=%ld");
inline constexpr FrameRow kFrameZelGetSensorConfiguration =
    frameS("zelGetSensorConfiguration", 0, ':', true, status::invalidParameter);
inline constexpr FrameRow kFrameZelCaptureWorker =
    frameG("zelCaptureWorker", kNeedGroup, status::operationCancelled, status::operationCancelled);
// Shortcut and suspend differ here: printPending for the first, operationCancelled for the second.
inline constexpr FrameRow kFrameZelCaptureStatus = [] {
  FrameRow r = frameG("zelCaptureStatus", kNeedGroup, status::printPending, status::operationCancelled);
  r.lateShortcutText = "shortcut return for ";
  return r;
}();
// The entry format has no conversions, so the handle appears only in the exit line.
inline constexpr FrameRow kFrameZelStopCapture =
    withTraces(frameG("zelStopCapture", kNeedGroup, status::operationCancelled, status::operationCancelled),
               "zelQUARNE_Sensor::zelStopCapture --->", "<--- zelStopCapture( %p ), status=%ld");
// Starts from failed, not invalidParameter, and replaces the text for a caught exception.
inline constexpr FrameRow kFrameZelCancelGetFingerprint = [] {
  FrameRow r = frameS("zelCancelGetFingerprint", kNeedGroup, ':', true, status::failed);
  r.caughtText = "VTRACE_ZELQUARNESENSOR, zelCancelGetFingerprint caught exception";
  return r;
}();
inline constexpr FrameRow kFrameZelGetFingerprint = frameS("zelGetFingerprint", 0, ':', true, status::failed);
inline constexpr FrameRow kFrameZelGetFingerprintFromSensor =
    frameS("zelGetFingerprintFromSensor", 0, ':', true, status::failed);
inline constexpr FrameRow kFrameZelSetCaptureMode =
    frameS("zelSetCaptureMode", kNeedHandleList, '-', false, status::invalidParameter);
inline constexpr FrameRow kFrameZelGetSecurityLevel = [] {
  FrameRow r = frameS("zelGetSecurityLevel", kNeedGroup, '-', false, status::invalidParameter);
  // frameS fixes the form to S, so it has to be overwritten after the call.
  r.form = FrameForm::SNoGate;
  return r;
}();
inline constexpr FrameRow kFrameZelSetSecurityLevel = [] {
  // Copies the finished row, SNoGate form included: a change to the row of zelGetSecurityLevel
  // reaches this one too.
  FrameRow r = kFrameZelGetSecurityLevel;
  r.name = "zelSetSecurityLevel";
  return r;
}();
inline constexpr FrameRow kFrameXzelGetImageDataBitDepth =
    frameS("xzelGetImageDataBitDepth", 0, ':', true, status::invalidParameter);
// Never fails while suspended: the export fills its block with "no" and answers 100 through
// runFramed's onSuspend; 100 is also the code named in its shortcut lines.
inline constexpr FrameRow kFrameZelGetFingerPosition =
    frameG("zelGetFingerPosition", kNeedGroup, status::OK, status::OK);
inline constexpr FrameRow kFrameZelRegisterTTAHandler =
    frameS("zelRegisterTTAHandler", kNeedHandleList, ':', true, status::failed);
inline constexpr FrameRow kFrameZelUnregisterTTAHandler =
    frameS("zelUnregisterTTAHandler", kNeedHandleList, ':', true, status::failed);
// The four GPIO rows differ only in name. Their exit formats are added to copies in gpio_api.cc,
// so the entries in the table carry none.
inline constexpr FrameRow kFrameZelConfigureGPIn =
    frameS("zelConfigureGPIn", kNeedGroup, '-', true, status::invalidParameter);
inline constexpr FrameRow kFrameZelConfigureGPOut =
    frameS("zelConfigureGPOut", kNeedGroup, '-', true, status::invalidParameter);
inline constexpr FrameRow kFrameZelGetGPIn =
    frameS("zelGetGPIn", kNeedGroup, '-', true, status::invalidParameter);
inline constexpr FrameRow kFrameZelSetGPOut =
    frameS("zelSetGPOut", kNeedGroup, '-', true, status::invalidParameter);

// Filled by hand: a new row that is not listed here is missed by any walk over the table. Inline
// variables have one address across the program, so these pointers name the same rows that the
// exports use.
inline constexpr const FrameRow* kAllFrameRows[] = {
    &kFrameZelConnectToSensor,      &kFrameZelCloseSensorWorker,
    &kFrameZelGetSensorInfoWorker,  &kFrameZelIsSensorAvailable,
    &kFrameZelGetSensorDeviceInfo,  &kFrameZelGetSensorConfiguration,
    &kFrameZelCaptureWorker,        &kFrameZelCaptureStatus,
    &kFrameZelStopCapture,          &kFrameZelCancelGetFingerprint,
    &kFrameZelGetFingerprint,       &kFrameZelGetFingerprintFromSensor,
    &kFrameZelSetCaptureMode,       &kFrameZelGetSecurityLevel,
    &kFrameZelSetSecurityLevel,     &kFrameXzelGetImageDataBitDepth,
    &kFrameZelGetFingerPosition,    &kFrameZelRegisterTTAHandler,
    &kFrameZelUnregisterTTAHandler, &kFrameZelConfigureGPIn,
    &kFrameZelConfigureGPOut,       &kFrameZelGetGPIn,
    &kFrameZelSetGPOut,
};

}  // namespace zel
