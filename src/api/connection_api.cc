// SPDX-License-Identifier: LGPL-2.1-or-later
// Connection and information exports: sensor index to handle and back, and what a connected
// sensor can tell about itself.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/call_frame.h"
#include "api/frame_rows.h"
#include "api/lifecycle.h"
#include "platform/registry.h"
#include "platform/system/file_chooser.h"
#include "platform/system/file_version.h"
#include "platform/system/service_manager.h"
#include "protocol/status_codes.h"
#include "sensor/sensor.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "sensor/service_presence.h"
#include "sensor/spi_flash.h"
#include "utility/vlocker.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Creates, finds and destroys sensor handles for the exported calls, and reads what a connected
// sensor reports about itself. Connecting and closing work on the global handle list under its
// semaphore, while the information calls pin a handle for as long as they use its sensor. Closing
// respects those pins: it refuses a handle pinned by its own thread and waits for other threads to
// let go before deleting. Opening by index and reading sensor information try the first sensor
// label and, on any failure, the second. The application's file chooser is separate state with its
// own mutex.
constexpr const char kLibraryCommLabel[] = "zelCommUSB20.DLL";
constexpr const char kLibrarySensorLabel[] = "Kelvarin Sensor";
constexpr const char kLibrarySensorLabel2[] = "Kelvarin KX7 Fingerprint Sensor";
constexpr const char kServiceName[] = "zelFPService";
constexpr uint32_t kListPriority = 0x7FFFFFFFu;
constexpr uint32_t kStatusTraced = VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kErrorTraced = VTRACE_ERROR | VTRACE_ZELQUARNESENSOR;

// Copies the shared row and replaces one text, so the row's other fields keep following
// kFrameZelConnectToSensor.
constexpr FrameRow kConnectRow = [] {
  FrameRow r = kFrameZelConnectToSensor;
  r.caughtText = "<--- zelConnectToSensor caught exception";
  return r;
}();

constexpr FrameRow kCloseRow = [] {
  FrameRow r = kFrameZelCloseSensorWorker;
  r.entryFormat = "zelCloseSensorWorker( %p ) --->";
  r.exitFormat = "<--- zelCloseSensor( %p ), status=%ld";
  r.caughtText = "zelCloseSensor caught exception";
  return r;
}();

constexpr FrameRow kInfoRow = [] {
  FrameRow r = kFrameZelGetSensorInfoWorker;
  r.entryFormat = "zelGetSensorInfo --->";
  return r;
}();

// The driver's version: the version note of the service's registered executable.
void readDriverVersion(uint8_t out[4]) {
  std::memset(out, 0, 4);
  platform::RegistryKey key;
  if (!platform::isOk(platform::Registry::Default().openKey(
          platform::RegistryRoot::localMachine, platform::serviceRegistryPath(kServiceName), &key)))
    return;
  std::string path;
  if (!platform::isOk(key.readString("ImagePath", &path)) || path.empty()) return;
  platform::FileVersion version;
  if (!platform::readFileVersion(path, version)) return;
  // Each part keeps only its low byte: a build number of 300 is reported as 44.
  out[0] = static_cast<uint8_t>(version.major);
  out[1] = static_cast<uint8_t>(version.minor);
  out[2] = static_cast<uint8_t>(version.build);
  out[3] = static_cast<uint8_t>(version.revision);
}

// Looks for a listed handle that matches before making a new one, so repeated connects with
// matching arguments share one handle. A handle is given out only if it has a sensor; otherwise it
// is deleted and its error becomes the status.
int32_t connectWorker(const char* commLabel, const char* sensorLabel, uint64_t reserved,
                      uint32_t kinds, uint32_t sensorIndex, int32_t openMode, void** pHandle) {
  return runFramed(kConnectRow, FrameArg::integer(static_cast<int32_t>(sensorIndex)),
                   [&](int32_t& status) {
    // Without a place for the handle, the status the frame started with stands.
    if (pHandle == nullptr) return;
    // From here on an early return means failed with a null handle, which covers a missing list or
    // semaphore and a lock that was not obtained.
    status = status::failed;
    *pHandle = nullptr;
    VList<_SENSOR_HANDLE>* list = gpSensorHandles.load();
    VSemaphore* semaphore = gpSensorHandlesSemaphore.load();
    if (list == nullptr || semaphore == nullptr) return;
    // Held across search, construction and insertion, so two threads connecting to the same unit
    // cannot both miss it and list it twice.
    VLocker locker(semaphore);
    if (!locker.lock()) return;

    // Indexes above the signed range cannot name a unit, and must not wrap to "all sensors".
    if (sensorIndex > 0x7FFFFFFFu) {
      status = status::noSensor;
    } else {
      // Callers count units from 1 and use 0 for all; the handle stores them from 0 and uses -1
      // for all. So 0 becomes -1, 1 becomes 0 and 3 becomes 2.
      const int32_t stored = sensorIndex == 0 ? -1 : static_cast<int32_t>(sensorIndex - 1);
      _SENSOR_HANDLE* handle = nullptr;
      for (VList<_SENSOR_HANDLE>::Iterator it(*list); !it.atEnd(); it.next()) {
        _SENSOR_HANDLE* h = it.currentItem();
        // The open mode is not compared: a listed handle is reused whichever mode it was created
        // with.
        if (h != nullptr && h->matches(commLabel, sensorLabel, reserved, kinds, stored)) {
          handle = h;
          break;
        }
      }
      const bool isNew = handle == nullptr;
      if (isNew)
        handle = new (std::nothrow)
            _SENSOR_HANDLE(commLabel, sensorLabel, reserved, kinds, stored, openMode == 1 ? 1 : 0);
      // If the non-throwing new finds no memory, handle stays null and the status remains failed.
      if (handle != nullptr) {
        if (handle->getSensor() != nullptr) {
          ZEL_TRACE(kStatusTraced, true, "zelConnectToSensor, sensor, sensorIndex=%d",
                    static_cast<int>(sensorIndex));
          *pHandle = handle;
          // Listed only once its sensor is known to exist, so a new handle that failed never
          // becomes visible to other calls.
          if (isNew) list->Add(handle, kListPriority);
          status = status::OK;
        } else {
          // Read before the delete below, since the error is kept in the handle.
          status = handle->getSensorError();
          ZEL_TRACE(kErrorTraced, false, "zelConnectToSensor, no sensor, status=%ld",
                    static_cast<long>(status));
          // A listed handle whose sensor is gone must leave the list before it is deleted, or
          // later searches would follow a dangling pointer. A new one was never added.
          if (!isNew) list->Remove(handle, false);
          delete handle;
        }
      }
    }
    ZEL_TRACE(kStatusTraced, true, "<--- zelConnectToSensor, status=%ld, *pSensorHandle=%p",
              static_cast<long>(status), *pHandle);
  });
}

// With byGroup false, handle names one sensor handle; with byGroup true it is the group value that
// isFromGroup compares, and every member is closed.
int32_t zelCloseSensorWorker(void* handle, bool byGroup) {
  return runFramed(kCloseRow, FrameArg::pointer(handle), [&](int32_t& status) {
    if (handle == nullptr) return;
    status = status::failed;
    // A callback inside a call that holds this handle: the handle cannot go under that call.
    if (pinnedByThisThread(handle)) {
      ZEL_TRACE(kErrorTraced, false, "zelCloseSensorWorker( %p ) refused: in use by this thread",
                handle);
      return;
    }
    VList<_SENSOR_HANDLE>* list = gpSensorHandles.load();
    VSemaphore* semaphore = gpSensorHandlesSemaphore.load();
    if (list == nullptr || semaphore == nullptr) return;
    // Stopping a TTA listener waits for its callback, which may be connecting or closing a
    // sensor itself: the listeners go only once the semaphore is free (declared before the
    // locker, so destroyed after it lets go).
    std::vector<std::unique_ptr<SensorHandleAttachment>> listeners;
    VLocker locker(semaphore);
    if (!locker.lock()) return;
    try {
      // Nothing listed means nothing left to close, which counts as success. A handle not found in
      // a non-empty list ends the same way, as an empty doomed list falls through to OK.
      if (list->count() == 0) {
        status = status::OK;
        return;
      }
      // Matches are collected first and removed afterwards, so the iterator never walks a list
      // that is being changed.
      std::vector<_SENSOR_HANDLE*> doomed;
      for (VList<_SENSOR_HANDLE>::Iterator it(*list); !it.atEnd(); it.next()) {
        _SENSOR_HANDLE* h = it.currentItem();
        if (h == nullptr) continue;
        // For a single handle only the addresses are compared, so a pointer to a handle already
        // closed is not followed by this test.
        if (byGroup ? h->isFromGroup(handle) : h == handle) doomed.push_back(h);
      }
      // Removal waits until exports using the handle on other threads have let go of it.
      for (_SENSOR_HANDLE* h : doomed) {
        list->Remove(h, false);
        // No export holds the handle any more, so none attaches or takes its listener now.
        listeners.push_back(h->takeTTAListener());
        // The order matters: out of the list, listener taken, then deleted. Taking the listener
        // needs the handle alive, and removal must have ended its use elsewhere.
        delete h;
      }
      status = status::OK;
    } catch (...) {
      // Reached for example when a vector cannot grow. The status is still failed, and the locker
      // lets go of the semaphore as the scope ends.
      ZEL_TRACE(kErrorTraced, false, "zelCloseSensor caught exception, release semaphore");
    }
  });
}

// Opens the unit for a moment, has zelGetSensorConfiguration write the text, and closes it again.
int32_t getSensorInfoWorker(const char* commLabel, const char* sensorLabel, uint32_t kinds,
                            uint32_t sensorIndex, char* buffer, uint32_t size) {
  return runFramed(kInfoRow, FrameArg::none(), [&](int32_t& status) {
    SensorGroup* group = gpSensorGroup.load();
    // A missing group counts as zero units and so ends in one of the two error branches below.
    const uint32_t units = group != nullptr ? group->unitsAvailable(commLabel, sensorLabel) : 0;
    // Unsigned: an index with the top bit set is no small negative number that slips past.
    if (units == 0 && serviceReadsStopped()) {
      // A stopped service is reported only when no units are seen; with units present the call
      // goes on to the normal checks.
      status = status::serviceStopped;
      ZEL_TRACE(kErrorTraced, false, "zelGetSensorInfo: zelFPService is stopped");
    } else if (buffer == nullptr || size < 2 || sensorIndex >= units) {
      // Two bytes are the least that hold one character and its terminator. With 2 units, indexes
      // 0 and 1 pass and 2 is refused.
      status = status::invalidParameter;
    } else {
      // Cleared before opening, so a failed open or read leaves an empty string.
      std::memset(buffer, 0, size);
      void* h = nullptr;
      // Index i is the i-th unit; connecting counts units from 1 (0 stands for all of them).
      status = zelOpenSensor(kinds, sensorIndex + 1, 1, &h);
      if (status == status::OK) {
        // This status is the one the caller gets; the result of the close is dropped.
        status = zelGetSensorConfiguration(h, buffer, size);
        zelCloseSensorWorker(h, false);
      }
    }
    ZEL_TRACE(kStatusTraced, true, "<--- _getSensorInfo( 0x%08lx, %d ): status=%ld",
              static_cast<unsigned long>(kinds), static_cast<int>(sensorIndex),
              static_cast<long>(status));
  });
}

// Guards the callback and its context as a pair.
std::mutex gChooserLock;
zelFileChooserCallback gAppChooser = nullptr;
void* gAppChooserContext = nullptr;

bool appChooser(const platform::FileChooserRequest& request, std::string* path, void*) {
  zelFileChooserCallback callback;
  void* context;
  {
    // Both values are copied under one lock, so a callback never runs with another's context. The
    // lock is released before the call, which lets the callback itself use zelSetFileChooser
    // without deadlock.
    std::lock_guard lock(gChooserLock);
    callback = gAppChooser;
    context = gAppChooserContext;
  }
  // The chooser may have been cleared after the platform decided to call this function.
  if (callback == nullptr) return false;
  // One byte longer than the length the callback is told, and zeroed so that an untouched buffer
  // reads as an empty string.
  char chosen[platform::kFileChooserMaxPath + 1] = {};
  int32_t answer = 0;
  {
    TearDownRefusedScope noTearDown;
    answer = callback(request.title.c_str(), chosen, platform::kFileChooserMaxPath, context);
  }
  if (answer == 0) return false;
  // Ends the text even if the callback filled the whole length it was given.
  chosen[platform::kFileChooserMaxPath - 1] = 0;
  *path = chosen;
  return true;
}

// The pinned handle's sensor, or null with the status set: -2 for a handle that is not (or no
// longer) one of ours, -1 for a handle without a sensor.
Sensor* sensorOf(SensorHandlePin& pin, int32_t* status) {
  if (!pin) {
    *status = status::invalidParameter;
    return nullptr;
  }
  // The pointer is good only while the caller keeps the pin, as closing waits for it. On success
  // the status is left alone, so callers set OK themselves once their work is done.
  Sensor* sensor = pin->getSensor();
  if (sensor == nullptr) *status = status::failed;
  return sensor;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" {

// Uses exactly the labels it is given, without the second attempt zelOpenSensor makes.
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConnectToSensor(const char* commLabel, const char* sensorLabel,
                                                      uint64_t reserved, uint32_t kinds,
                                                      uint32_t sensorIndex, int32_t openMode,
                                                      ZELQUARNE_SENSOR_HANDLE* pHandle) {
  return connectWorker(commLabel, sensorLabel, reserved, kinds, sensorIndex, openMode, pHandle);
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelOpenSensor(uint32_t kinds, uint32_t sensorIndex, int32_t openMode,
                                                 ZELQUARNE_SENSOR_HANDLE* pHandle) {
  return runGuarded("zelOpenSensor", "zelOpenSensor caught exception (API)", status::failed,
                    [&](int32_t& status) {
    status = connectWorker(kLibraryCommLabel, kLibrarySensorLabel, 0, kinds, sensorIndex, openMode,
                           pHandle);
    // Any failure leads to the second label, and the second result replaces the first: noSensor
    // followed by failed is reported as failed.
    if (status != status::OK)
      status = connectWorker(kLibraryCommLabel, kLibrarySensorLabel2, 0, kinds, sensorIndex,
                             openMode, pHandle);
  });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCloseSensor(ZELQUARNE_SENSOR_HANDLE handle) {
  return runGuarded("zelCloseSensor", "zelCloseSensor caught exception (API)", status::failed,
                    [&](int32_t& status) { status = zelCloseSensorWorker(handle, false); });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelIsSensorAvailable(ZELQUARNE_SENSOR_HANDLE handle) {
  return runFramed(kFrameZelIsSensorAvailable, FrameArg::pointer(handle), [&](int32_t& status) {
    SensorHandlePin pin(handle);
    // A handle that cannot be pinned leaves the status the frame started with.
    if (pin) status = pin->isSensorAvailable();
  });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorDeviceInfo(ZELQUARNE_SENSOR_HANDLE handle,
                                                          ZELQUARNE_SENSOR_DEVICE_INFO* pInfo) {
  return runFramed(kFrameZelGetSensorDeviceInfo, FrameArg::pointer(handle), [&](int32_t& status) {
    // Arguments are checked before pinning, and pInfo is written only after the sensor has been
    // found, so errors leave it untouched.
    if (handle == nullptr || pInfo == nullptr) {
      frameBadParams(kFrameZelGetSensorDeviceInfo, handle, status);
      return;
    }
    SensorHandlePin pin(handle);
    Sensor* sensor = sensorOf(pin, &status);
    if (sensor == nullptr) return;
    uint8_t flag = 0;
    uint16_t w0 = 0, w1 = 0, w2 = 0;
    sensor->getVersionInfo(&flag, &w0, &w1, &w2);
    pInfo->recordType = 1;
    pInfo->reserved4 = 0;
    // Only the low byte of each word fits: 0x0102 is reported as 2.
    pInfo->sensorVersion[0] = static_cast<uint8_t>(w0);
    pInfo->sensorVersion[1] = static_cast<uint8_t>(w1);
    pInfo->sensorVersion[2] = static_cast<uint8_t>(w2);
    std::memset(pInfo->reserved14, 0, sizeof pInfo->reserved14);
    pInfo->reserved18 = 0;
    pInfo->sensorInfoWord = sensor->getSensorInfoWord();
    pInfo->flexTapeID = sensor->getFlexTapeID();
    // Cannot fail the call: an unreadable driver version shows as zeros beside valid sensor data.
    readDriverVersion(pInfo->driverVersion);
    status = status::OK;
  });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorConfiguration(ZELQUARNE_SENSOR_HANDLE handle,
                                                             char* buffer, uint32_t bufferSize) {
  return runFramed(kFrameZelGetSensorConfiguration, FrameArg::pointer(handle), [&](int32_t& status) {
    if (handle == nullptr || buffer == nullptr || bufferSize == 0) {
      frameBadParams(kFrameZelGetSensorConfiguration, handle, status);
      return;
    }
    SensorHandlePin pin(handle);
    Sensor* sensor = sensorOf(pin, &status);
    if (sensor == nullptr) return;
    std::string version;
    if (!sensor->getVersion(&version)) {
      status = status::failed;
      return;
    }
    std::string text = sensor->getName();
    text += ' ';
    const size_t at = version.find("ver");
    // Drops whatever precedes "ver": "FW ver 1.2" gives "ver 1.2", and a text without that word is
    // used whole.
    text += at == std::string::npos ? version : version.substr(at);
    uint32_t flashSize = 0;
    // The flash size is optional; if it cannot be read, the text simply ends after the version.
    if (xzelGetFlashInfo(pin.get(), &flashSize) == status::OK) {
      char megabytes[32];
      // Whole megabytes, rounded down: 4194304 bytes print as " [4MB]" and 524288 as " [0MB]".
      std::snprintf(megabytes, sizeof megabytes, " [%dMB]", static_cast<int>(flashSize / 1048576u));
      text += megabytes;
    }
    // Text that is too long is cut, not refused: a buffer of 10 keeps 9 characters and the
    // terminator. The zero-size check above keeps the subtraction from wrapping.
    const size_t n = std::min<size_t>(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    buffer[bufferSize - 1] = 0;
    status = status::OK;
  });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorInfo(uint32_t kinds, uint32_t sensorIndex, char* buffer,
                                                    uint32_t bufferSize) {
  return runGuarded("zelGetSensorInfo", "zelGetSensorInfo caught exception (API)", status::failed,
                    [&](int32_t& status) {
    status = getSensorInfoWorker(kLibraryCommLabel, kLibrarySensorLabel, kinds, sensorIndex, buffer,
                                 bufferSize);
    // Each attempt checks the index against the unit count of its own label, so an index out of
    // range for the first label can still be valid for the second.
    if (status != status::OK)
      status = getSensorInfoWorker(kLibraryCommLabel, kLibrarySensorLabel2, kinds, sensorIndex,
                                   buffer, bufferSize);
  });
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetFileChooser(zelFileChooserCallback callback, void* context) {
  return runGuarded("zelSetFileChooser", nullptr, status::OK, [&](int32_t& status) {
    {
      // The pair is stored before the platform learns of appChooser, so a chooser call that
      // follows at once finds it in place.
      std::lock_guard lock(gChooserLock);
      gAppChooser = callback;
      gAppChooserContext = context;
    }
    // A null callback also unregisters appChooser, so the platform is left with no callback.
    platform::setFileChooserCallback(callback != nullptr ? appChooser : nullptr, nullptr);
    status = status::OK;
  });
}

}  // extern "C"
