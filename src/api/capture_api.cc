// SPDX-License-Identifier: LGPL-2.1-or-later
// Capture exports: start a print scan and attach a fresh capture to the caller's record, poll
// it and deliver the processed image (or the raw channels), the wait-for-a-fingerprint loops
// with their callback, stop and cancel, and the release of what a record holds.
//
// A record's data pointer is only ever a value the library handed out (RecordMemory): during
// a scan a token for the shared capture, afterwards a result buffer. Anything else found in a
// record is refused, never followed or freed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "api/call_frame.h"
#include "api/capture_delivery.h"
#include "api/find_zelquarne_version.h"
#include "api/frame_rows.h"
#include "api/record_memory.h"
#include "api/settings_internal.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "sensor/sensor_handle.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Starts print scans, polls them, and hands their results over in a record the caller owns.
// captureWorker empties the record, attaches a new shared capture and begins the acquisition;
// zelCaptureStatus polls, and once the print is ready deliverReadyPrint swaps the capture for a
// result buffer. zelGetFingerprintFromSensor drives these in a loop and reports progress through
// the callback, and zelGetFingerprint adds opening and closing a sensor. The kAttached bit in
// dataType tells whether the record's data pointer is a capture token or a buffer, so pointer and
// bit have to change together.
constexpr uint32_t kMaxScanLines = 4000;
constexpr uint32_t kAttached = ZELQUARNE_DATATYPE_CAPTURE_ATTACHED;
// zelGetFingerprint connects to every kind of sensor except the software one.
constexpr uint32_t kServiceSensorsOnly = 0xFFFFFFFEu;

// The handle of the zelGetFingerprint in progress (null when none).
std::atomic<void*> gGetFingerprintHandle{nullptr};
// zelCaptureStatus writes its exit line only when its status changes.
std::atomic<int32_t> gCaptureStatusLastExit{-1};

// Gives null when the record has no block of the wanted version; callers test for that before they
// read or write a field.
ZELQUARNE_FINGERPRINT* recordBlock(ZELQUARNE_FINGERPRINT* record) {
  return static_cast<ZELQUARNE_FINGERPRINT*>(
      const_cast<void*>(FindZELQUARNEVersion(record, ZELQUARNE_RECORD_VERSION)));
}

// Built once and kept for the whole process. The exit format holds just the status, which is why
// captureWorker runs with FrameArg::none(): a pointer argument would be printed in the status's
// place.
const FrameRow& captureWorkerRow() {
  static const FrameRow row = withTraces(kFrameZelCaptureWorker, "zelQUARNE_Sensor::zelCapture --->",
                                         "<--- zelCapture returns %ld");
  return row;
}

const FrameRow& captureStatusRow() {
  static const FrameRow row = [] {
    FrameRow r = withTraces(kFrameZelCaptureStatus, nullptr, "<--- zelCaptureStatus( %p ): status=%ld");
    // One value serves all handles. Two sensors polled in turn, one pending and one failing,
    // therefore write an exit line at each call.
    r.lastExit = &gCaptureStatusLastExit;
    return r;
  }();
  return row;
}

int32_t captureWorker(void* handle, ZELQUARNE_FINGERPRINT* record, uint32_t b, uint32_t timeout);
int32_t deliverReadyPrint(_SENSOR_HANDLE* handleObject, void* handle, ZELQUARNE_FINGERPRINT* record);

int32_t raise(ZELQUARNE_CAPTURE_CALLBACK callback, uint32_t event, intptr_t argument) {
  // A missing callback answers 1, which means carry on; 0 is the answer that asks the waiting loop
  // to stop.
  return callback != nullptr ? callback(event, argument) : 1;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelFreeCapturedFingerprint(
    ZELQUARNE_FINGERPRINT* pFingerprint) {
  return runGuarded("zelFreeCapturedFingerprint", nullptr, ZELQUARNE_SENSOR_OK, [&](int32_t& status) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor::zelFreeCapturedFingerprint --->");
    // Nothing to free counts as success, since the status starts as OK.
    if (pFingerprint == nullptr) return;
    ZELQUARNE_FINGERPRINT* block = recordBlock(pFingerprint);
    if (block == nullptr) {
      status = ZELQUARNE_SENSOR_invalidParameter;
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelFreeCapturedFingerprint( %p ): no version 1 block", static_cast<void*>(pFingerprint));
      return;
    }
    void* data = block->pFingerprintData;
    RecordMemory& memory = RecordMemory::instance();
    // The bit is tested before the pointer is used, because a token must go to detach and a result
    // buffer to release.
    if ((block->dataType & kAttached) != 0) {
      // Drops the record's share; a scan still running keeps its own until it ends.
      if (data != nullptr && !memory.detach(data)) {
        status = ZELQUARNE_SENSOR_invalidParameter;
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelFreeCapturedFingerprint: %p is not a capture of this library", data);
        return;
      }
      block->pFingerprintData = nullptr;
      // Only the attached bit goes; the rest of dataType stays. captureWorker calls this function
      // after zelRawCapture has put the raw type into the record, and clearing the whole field
      // would turn that raw capture into an image capture.
      block->dataType &= ~kAttached;
    } else if (data != nullptr && memory.isAllocated(data)) {
      // Also for dataType 0: a delivered record reused for a new capture would leak otherwise.
      memory.release(data);
      block->pFingerprintData = nullptr;
      block->rows = block->columns = block->DPI = block->YAxisDPI = 0;
    } else if (data != nullptr) {
      // Whatever the dataType says (zelCapture clears it first): a pointer the library never
      // gave out, or took back already, is the caller's mistake and is neither freed nor
      // replaced.
      status = ZELQUARNE_SENSOR_invalidParameter;
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelFreeCapturedFingerprint: %p was not allocated by this library", data);
      return;
    } else if (block->dataType != 0) {
      block->rows = block->columns = block->DPI = block->YAxisDPI = 0;
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelFreeCapturedFingerprint(): status=%ld",
              static_cast<long>(status));
  });
}

namespace zel {
namespace {

// The print is ready: takes the capture out of the record and delivers it (raw or grey),
// writing the "save" files first. 103 when delivered; a record without a version-1 block gets
// nothing and 103; 109 when the record lost its capture or memory is short.
int32_t deliverReadyPrint(_SENSOR_HANDLE* handleObject, void* handle, ZELQUARNE_FINGERPRINT* record) {
  int32_t status = ZELQUARNE_SENSOR_printReady;
  ZELQUARNE_FINGERPRINT* block = recordBlock(record);
  if (block == nullptr) return status;
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: pFingerprint=%p, pFingerprint->pFingerprintData=%p",
            static_cast<void*>(block), block->pFingerprintData);
  // Without the attached bit the pointer is no capture token, so it is left alone in the record
  // and the call reports an error.
  if ((block->dataType & kAttached) == 0) {
    status = ZELQUARNE_SENSOR_printErrorMemory;
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureStatus( %p ): bad internal data status=%ld", handle,
              static_cast<long>(status));
    return status;
  }
  // From here the local shared_ptr keeps the capture alive until delivery ends. The record's
  // pointer and bit are cleared before the result is tested, so a token that detach did not
  // recognise is not left behind either.
  std::shared_ptr<SensorData> capture = RecordMemory::instance().detach(block->pFingerprintData);
  block->pFingerprintData = nullptr;
  block->dataType &= ~kAttached;
  if (!capture) {
    status = ZELQUARNE_SENSOR_printErrorMemory;
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureStatus( %p ): no data, bad internal data status=%ld", handle,
              static_cast<long>(status));
    return status;
  }

  std::string saveBase;
  if (saveSettingOn()) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: saving image file");
    // The call's result is not looked at; a depth it does not write stays at 8.
    uint16_t depth = 8;
    xzelGetImageDataBitDepth(handle, &depth);
    saveBase = captureSaveBaseName(depth);
    if (!saveBase.empty()) saveRawCapture(*capture, saveBase);
  }
  // An exact comparison, which works only because the attached bit was cleared above: raw type
  // plus attached bit would not match and would be delivered as an image.
  if (block->dataType == ZELQUARNE_DATATYPE_RAW) return deliverRawCapture(block, *capture);
  return deliverImageCapture(block, *capture, static_cast<int32_t>(*handleObject->displayFilterLevel()),
                             saveBase);
}

int32_t captureWorker(void* handle, ZELQUARNE_FINGERPRINT* record, uint32_t b, uint32_t timeout) {
  return runFramed(captureWorkerRow(), FrameArg::none(), [&](int32_t& status) {
    // Set first so that the early returns for a null handle, an unpinned handle or a record
    // without a block all report it.
    status = ZELQUARNE_SENSOR_invalidParameter;
    if (handle == nullptr) return;
    SensorHandlePin pin(handle);
    if (!pin) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelCaptureWorker( %p ): INVALID SENSOR HANDLE", handle);
      return;
    }
    if (pin->getSensor() == nullptr) {
      status = pin->getSensorError();
      return;
    }
    ZELQUARNE_FINGERPRINT* block = recordBlock(record);
    if (block == nullptr) return;
    // What the record still holds has to go before its pointer is overwritten below. If the free
    // is refused, as for a pointer RecordMemory does not know, the scan is not started and the
    // record keeps that pointer.
    status = zelFreeCapturedFingerprint(block);
    if (status != ZELQUARNE_SENSOR_OK) return;

    // Shared between the record, through the token from attach, and the acquisition. Freeing the
    // record during a scan therefore does not pull the buffer away from the scan.
    auto capture = std::make_shared<SensorData>();
    theImageProcessingEngine().ResetApplied(*capture, -1);
    block->pFingerprintData = RecordMemory::instance().attach(capture);
    // Added with an OR so that a raw type set by zelRawCapture survives until delivery.
    block->dataType |= kAttached;
    block->qualityFlags = 0;

    // The record is complete before the scan begins, because the poll just below may already
    // deliver into it. If the scan fails to start, the capture stays attached;
    // zelFreeCapturedFingerprint, or the next capture into the same record, drops it.
    status = pin->beginPrintAcquisition(capture, kMaxScanLines, 0, b, timeout);
    if (pin->CaptureMode() == 1 && (status == ZELQUARNE_SENSOR_printReady ||
                                    status == ZELQUARNE_SENSOR_printPending)) {
      // Polls once straight away, so a print that is already there is delivered by this same call.
      // The caller must expect either printReady with a filled record or printPending with the
      // capture still attached.
      status = zelCaptureStatus(handle, record);
      return;
    }
    if (status == ZELQUARNE_SENSOR_printReady) {
      // A synchronous scan (capture mode 0) has ended with the print: the group has nothing
      // left to poll, so it is delivered now rather than left attached and unreachable.
      status = deliverReadyPrint(pin.get(), handle, record);
      return;
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureWorker: error status after gpSensorGroup->beginPrintAcquisition is %ld",
              static_cast<long>(status));
  });
}

}  // namespace
}  // namespace zel

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCapture(ZELQUARNE_SENSOR_HANDLE handle,
                                                        ZELQUARNE_FINGERPRINT* pFingerprint) {
  return runGuarded("zelCapture", "zelCapture caught exception (API)", ZELQUARNE_SENSOR_failed,
                    [&](int32_t& status) {
                      if (pFingerprint != nullptr) {
                        // Only the version-1 block is the library's to write.
                        ZELQUARNE_FINGERPRINT* block = recordBlock(pFingerprint);
                        // Drops the raw type, so the result will be a processed image, but keeps
                        // the attached bit. captureWorker frees the old content next, and without
                        // the bit it would take a leftover token for a result buffer and refuse
                        // the record.
                        if (block != nullptr) block->dataType &= kAttached;
                      }
                      status = captureWorker(handle, pFingerprint, 0, 0);
                    });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRawCapture(ZELQUARNE_SENSOR_HANDLE handle,
                                                           ZELQUARNE_FINGERPRINT* pFingerprint) {
  return runGuarded("zelRawCapture", nullptr, ZELQUARNE_SENSOR_failed, [&](int32_t& status) {
    if (pFingerprint == nullptr) {
      status = ZELQUARNE_SENSOR_invalidParameter;
    } else {
      ZELQUARNE_FINGERPRINT* block = recordBlock(pFingerprint);
      // Same as in zelCapture, with the raw type put in: a record left attached by an earlier scan
      // becomes attached plus raw, then plain raw once the worker has freed it, then attached plus
      // raw for the new capture.
      if (block != nullptr) block->dataType = (block->dataType & kAttached) | ZELQUARNE_DATATYPE_RAW;
      status = captureWorker(handle, pFingerprint, 0, 0);
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelRawCapture returns %ld", static_cast<long>(status));
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCaptureStatus(ZELQUARNE_SENSOR_HANDLE handle,
                                                              ZELQUARNE_FINGERPRINT* pFingerprint) {
  return runFramed(captureStatusRow(), FrameArg::pointer(handle), [&](int32_t& status) {
    status = ZELQUARNE_SENSOR_invalidParameter;
    if (handle == nullptr) return;
    SensorHandlePin pin(handle);
    if (!pin) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelCaptureStatus( %p ): INVALID SENSOR HANDLE", handle);
      return;
    }
    if (pin->getSensor() == nullptr) {
      status = pin->getSensorError();
      return;
    }
    status = pin->printAcquisitionStatus();
    // Pending is the normal answer while a scan runs, so it is returned without an error line. For
    // any status but ready the record is not touched, and its capture stays attached.
    if (status != ZELQUARNE_SENSOR_printReady) {
      if (status != ZELQUARNE_SENSOR_printPending)
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelCaptureStatus( %p ): NOT PENDING OR READY stat=%ld", handle,
                  static_cast<long>(status));
      return;
    }
    // Delivery decides the final status: it may turn a ready print into an error, for instance
    // when the record no longer has its capture.
    status = deliverReadyPrint(pin.get(), handle, pFingerprint);
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelStopCapture(ZELQUARNE_SENSOR_HANDLE handle) {
  return runFramed(kFrameZelStopCapture, FrameArg::pointer(handle), [&](int32_t& status) {
    status = ZELQUARNE_SENSOR_invalidParameter;
    if (handle != nullptr) {
      SensorHandlePin pin(handle);
      if (pin) {
        pin->abortPrintAcquisition();
        // OK means that the handle was accepted and the abort was asked for; it does not tell
        // whether a scan was running.
        status = ZELQUARNE_SENSOR_OK;
      }
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, false, "zelStopCapture( %p ), status=%ld", handle,
              static_cast<long>(status));
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprintFromSensor(
    ZELQUARNE_SENSOR_HANDLE handle, ZELQUARNE_FINGERPRINT* pFingerprint, uint32_t timeout,
    ZELQUARNE_CAPTURE_CALLBACK callback) {
  return runFramed(kFrameZelGetFingerprintFromSensor, FrameArg::pointer(handle), [&](int32_t& status) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
              "zelQUARNE_Sensor::zelGetFingerprint - call zelFreeCapturedFingerprint");
    status = zelFreeCapturedFingerprint(pFingerprint);
    // Nothing has been started yet, so this return skips both the stop and the closing event 7.
    if (status != ZELQUARNE_SENSOR_OK) return;
    // Cleared after the free, which needs the attached bit and leaves the other type bits in
    // place. A record last used for raw data thus gets a processed image here.
    if (ZELQUARNE_FINGERPRINT* block = recordBlock(pFingerprint)) block->dataType = 0;
    status = captureWorker(handle, pFingerprint, timeout != 0 ? 1 : 0, timeout);
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
              "zelQUARNE_Sensor::zelGetFingerprint - zelCapture returns %ld", static_cast<long>(status));
    if (status == ZELQUARNE_SENSOR_printReady || status == ZELQUARNE_SENSOR_printPending)
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                "zelQUARNE_Sensor::zelGetFingerprint - status is ready or pending");
    if (status == ZELQUARNE_SENSOR_printReady) {
      // The worker has delivered the print already (a synchronous scan, or one that ended
      // before its first poll): the scan is over, and a poll now would find none and turn the
      // delivered print into a failure.
      raise(callback, 4, reinterpret_cast<intptr_t>(pFingerprint));
    } else if (status == ZELQUARNE_SENSOR_printPending) {
      // The clock starts once the worker has returned, so time spent there is not counted. A
      // steady clock keeps a change of the system time from stretching or cutting the wait.
      const auto start = std::chrono::steady_clock::now();
      bool fingerSeen = false;
      for (;;) {
        // Looked at once a round, so the wait can overrun by a sleep and the work of a round: with
        // 250 ms and no finger, the tests near 0, 100 and 200 ms pass and the loop ends near 300.
        // On timeout the status stays at printPending. A timeout of 0 sets no limit.
        if (timeout != 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout))
          break;
        status = zelCaptureStatus(handle, pFingerprint);
        if (status == ZELQUARNE_SENSOR_printReady) {
          raise(callback, 4, reinterpret_cast<intptr_t>(pFingerprint));
          break;
        }
        if (status != ZELQUARNE_SENSOR_printPending) {
          raise(callback, 5, status);
          break;
        }
        // Event 6 comes in each round that is still pending. Here an answer of 0 gives
        // operationCancelled, while 0 from the finger events 0 to 3 leaves the loop with the
        // status still at printPending.
        if (raise(callback, 6, ZELQUARNE_SENSOR_printPending) == 0) {
          status = ZELQUARNE_SENSOR_operationCancelled;
          break;
        }
        // A new object for each round. The callback gets its address as the event argument and
        // must copy what it wants to keep, because the object is gone when the round ends.
        ZELQUARNE_FINGER_POSITION position{};
        position.m_version = ZELQUARNE_RECORD_VERSION;
        // Kept apart from status, which must stay at printPending unless reading the position
        // fails.
        const int32_t positionStatus = zelGetFingerPosition(handle, &position);
        if (positionStatus != ZELQUARNE_SENSOR_OK) {
          status = positionStatus;
          break;
        }
        const auto positionArg = reinterpret_cast<intptr_t>(&position);
        if (raise(callback, 0, positionArg) == 0) break;
        if (position.fingerPresent == ZELQUARNE_SENSOR_yes) {
          // fingerSeen turns the polled state into single events. For a finger absent, present,
          // present, absent, the rounds raise 0, then 0 and 1, then 0, then 0 and 2. Event 3 is
          // not limited this way: it repeats in each round where the finger is present and
          // fingerFlag1 is set.
          if (!fingerSeen) {
            fingerSeen = true;
            if (raise(callback, 1, positionArg) == 0) break;
          }
          if (position.fingerFlag1 == ZELQUARNE_SENSOR_yes && raise(callback, 3, positionArg) == 0)
            break;
        } else if (fingerSeen) {
          fingerSeen = false;
          if (raise(callback, 2, positionArg) == 0) break;
        }
        // Polls about ten times as often while a finger is on the sensor.
        std::this_thread::sleep_for(std::chrono::milliseconds(fingerSeen ? 10 : 100));
      }
    }
    // Reached after a failed start, a timeout, a cancel and a delivered print alike. The result of
    // the stop goes only to event 7 and does not replace the status of the scan.
    const int32_t stopped = zelStopCapture(handle);
    raise(callback, 7, stopped);
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelGetFingerprint( %p, %lu ), status=%ld",
              static_cast<void*>(pFingerprint), static_cast<unsigned long>(timeout),
              static_cast<long>(status));
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprint(ZELQUARNE_FINGERPRINT* pFingerprint,
                                                               uint32_t timeout,
                                                               ZELQUARNE_CAPTURE_CALLBACK callback) {
  return runFramed(kFrameZelGetFingerprint, FrameArg::pointer(pFingerprint), [&](int32_t& status) {
    ZELQUARNE_SENSOR_HANDLE handle = nullptr;
    status = zelOpenSensor(kServiceSensorsOnly, 0, 1, &handle);
    if (status == ZELQUARNE_SENSOR_OK) {
      // Published before the blocking call, so that zelCancelGetFingerprint on another thread can
      // find the sensor to stop.
      gGetFingerprintHandle.store(handle);
      status = zelGetFingerprintFromSensor(handle, pFingerprint, timeout, callback);
      // Cleared before the close, so a cancel that reads it from now on reports notAcquiring
      // instead of using a handle that is being closed.
      gGetFingerprintHandle.store(nullptr);
      zelCloseSensor(handle);
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "<--- zelGetFingerprint( %p, %lu ), status=%ld",
              static_cast<void*>(pFingerprint), static_cast<unsigned long>(timeout),
              static_cast<long>(status));
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCancelGetFingerprint(void) {
  // The row is a temporary, but it lives until the whole return expression is done, and so for all
  // of runFramed.
  return runFramed(withTraces(kFrameZelCancelGetFingerprint, nullptr,
                              "<--- zelCancelGetFingerprint:, status=%ld"),
                   FrameArg::none(), [&](int32_t& status) {
                     void* handle = gGetFingerprintHandle.load();
                     if (handle == nullptr) {
                       status = ZELQUARNE_SENSOR_notAcquiring;
                       ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                                 "zelCancelGetFingerprint: no GetFingerprint pending");
                       return;
                     }
                     // Only the acquisition is aborted. The waiting call learns of it from the
                     // status of its own next poll, then stops, closes the sensor and returns on
                     // its own thread.
                     status = zelStopCapture(handle);
                   });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprintData(
    const ZELQUARNE_FINGERPRINT* pFingerprint, uint32_t channel, void** ppData, uint32_t* pRows,
    uint32_t* pBytesPerRow) {
  return runGuarded("zelGetFingerprintData", nullptr, ZELQUARNE_SENSOR_invalidParameter, [&](int32_t& status) {
    status = ZELQUARNE_SENSOR_invalidParameter;
    RawBlock which;
    size_t allocated = 0;
    // The type must be exactly raw. While a scan is attached the extra bit makes this fail, which
    // matters because the pointer is then a token and not the address of raw bytes.
    if (pFingerprint == nullptr || ppData == nullptr || pRows == nullptr || pBytesPerRow == nullptr ||
        pFingerprint->pFingerprintData == nullptr || pFingerprint->dataType != ZELQUARNE_DATATYPE_RAW ||
        !rawBlockOfChannel(channel, &which)) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelGetFingerprintData returns %ld", static_cast<long>(status));
      return;
    }
    // The buffer must be one RecordMemory gave out and long enough for the head, or the copy of
    // the sizes below would read past its end.
    if (!RecordMemory::instance().allocatedSize(pFingerprint->pFingerprintData, &allocated) ||
        allocated < kRawHeadBytes) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelGetFingerprintData: %p is not raw data of this library", pFingerprint->pFingerprintData);
      return;
    }
    // The head of sizes is checked against the buffer it came with before it is trusted.
    const auto* bytes = static_cast<const uint8_t*>(pFingerprint->pFingerprintData);
    uint32_t sizes[kRawBlockCount];
    std::memcpy(sizes, bytes, sizeof sizes);
    size_t offset = kRawHeadBytes, total = kRawHeadBytes;
    for (uint32_t i = 0; i < kRawBlockCount; ++i) {
      // The blocks follow the head in index order, so the wanted one starts after all those before
      // it. With first sizes 100 and 200 and index 1, offset is the head plus 100, while total
      // goes on to add every block.
      if (i < static_cast<uint32_t>(which)) offset += sizes[i];
      total += sizes[i];
    }
    if (total > allocated) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelGetFingerprintData: raw data sizes do not fit their buffer");
      return;
    }
    const uint32_t size = sizes[static_cast<uint32_t>(which)];
    // The result is a buffer of its own, apart from the record's, and the caller gives it back
    // through zelFreeFingerprintData. The output pointers are written only when this allocation
    // succeeds.
    uint8_t* copy = RecordMemory::instance().allocate(size);
    if (copy == nullptr) {
      status = ZELQUARNE_SENSOR_printErrorMemory;
    } else {
      // Each byte is inverted, so 0 becomes 255 and 16 becomes 239; the cast cuts the int that ~
      // yields back to 8 bits. The row width is a whole-number division: 80000 bytes in 200 rows
      // give 400.
      for (uint32_t i = 0; i < size; ++i) copy[i] = static_cast<uint8_t>(~bytes[offset + i]);
      *ppData = copy;
      *pRows = pFingerprint->rows;
      // A capture without image rows has no row width to give.
      *pBytesPerRow = pFingerprint->rows != 0 ? size / pFingerprint->rows : 0;
      status = ZELQUARNE_SENSOR_OK;
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelGetFingerprintData returns %ld", static_cast<long>(status));
  });
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelFreeFingerprintData(void* pData) {
  return runGuarded("zelFreeFingerprintData", nullptr, ZELQUARNE_SENSOR_OK, [&](int32_t& status) {
    // Null is accepted silently. A pointer that release refuses is only traced, and the caller
    // still gets OK.
    if (pData != nullptr && !RecordMemory::instance().release(pData))
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelFreeFingerprintData: %p was not given out by zelGetFingerprintData", pData);
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelFreeFingerprintData returns %ld", static_cast<long>(status));
  });
}
