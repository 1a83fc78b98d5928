// SPDX-License-Identifier: LGPL-2.1-or-later
// zelFPServiceHandler: the library's end of the command link to zelFPService.
//
// Every request goes through _serviceCommandTransaction: pass the suspend/resume gate, take the
// machine-wide serviceMutex, write the command block, signal, wait for the reply, check it,
// copy it back. A reply is taken only if it echoes this request (process, thread, sequence
// number) and its lengths fit what was asked; anything else is a failure status and an error
// line, never a read past a buffer. Construction only opens the named objects, which the
// service must have created (owner checked); without them every request answers 140.
//
// Any thread may call any operation; requests of all threads and processes queue on the
// serviceMutex. The bulk-read operations work on the per-unit objects opened here; their code
// is in zel_fp_service_handler_bulk.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "protocol/service_protocol.h"
#include "protocol/status_codes.h"
#include "protocol/vshared_memory.h"

namespace zel {

class zelFPServiceHandlerEventListener;

class zelFPServiceHandler {
 public:
  // Wait results of _serviceCommandTransaction.
  enum : uint32_t {
    kWaitReplied = 0,
    kWaitNothingSent = 128,      // service shut down, link missing, gate or mutex not taken
    kWaitTimeout = 258,          // no reply within the time-out
    kWaitBadReply = 0xFFFFFFFEu, // a reply came but does not belong to this request or overflows
    kWaitFailed = 0xFFFFFFFFu,
  };

  // Typed requests tell the service it may spend this long on them.
  static constexpr uint32_t kTypedServiceTimeoutMs = 500;

  // With `listen`, the handler also registers a listener whose resumedEvent sets resumeEvent().
  zelFPServiceHandler(uint32_t unit, bool listen) noexcept;
  virtual ~zelFPServiceHandler();
  zelFPServiceHandler(const zelFPServiceHandler&) = delete;
  zelFPServiceHandler& operator=(const zelFPServiceHandler&) = delete;

  // True when the command objects (block, both events, serviceMutex) were opened.
  bool isLinked() const noexcept { return m_linked; }

  uint32_t _serviceCommandTransaction(protocol::CommandBlock& cmd, uint32_t timeoutMs,
                                      int32_t* status) noexcept;

  uint32_t sendCommandReceiveReply(int32_t* status, uint32_t unit, uint8_t* command,
                                   uint32_t commandLen, uint8_t* reply, uint32_t maxReplyLen,
                                   uint32_t timeoutMs) noexcept;
  uint32_t sendIOCTL(int32_t* status, uint32_t unit, uint32_t code, uint32_t timeoutMs) noexcept;
  uint32_t unitsAvailable(const char* label) noexcept;
  bool checkUnit(uint32_t unit) noexcept;
  int32_t openUnit(uint32_t unit, uint8_t disableFlashUpdate, uint8_t openB, bool longTimeout) noexcept;
  int32_t closeUnit(uint32_t unit) noexcept;
  int32_t resetUnit(uint32_t unit) noexcept;
  int32_t getVersionInfo(uint32_t unit, protocol::SensorInfoRecord* out) noexcept;
  // Opens (never creates) the event the service names; `eventOut` may be null.
  int32_t registerNotificationHandle(platform::Event* eventOut, uint64_t* handleOut) noexcept;
  int32_t unRegisterNotificationWindow(uint64_t handle) noexcept;
  int32_t registerTTAListener() noexcept;
  int32_t unregisterTTAListener() noexcept;
  int32_t getSensorMap(void* buffer) noexcept;  // 9840 bytes
  int32_t getSensorBaselines(protocol::SensorBaselines* out) noexcept;
  int32_t getMouseEmulationSettings(protocol::MouseEmulationSettings* out) noexcept;
  int32_t setMouseEmulationSettings(const protocol::MouseEmulationSettings* in) noexcept;

  // Bulk reads through the unit's mailbox (the unit given to the constructor). bulkRead starts a
  // read and, unless returnImmediately, waits for its end; the data go from the service's block
  // straight into `buffer`, which must stay valid until a completion answers something other
  // than 104. Status out: 103 data, 104 still reading (collect with bulkReadCompletion), the
  // service's failure, 139 bulk reads stopped, 140 service gone, 129 an answer that is not
  // this requester's (nothing copied). Results are the bytes copied.
  uint32_t bulkRead(uint32_t unit, void* buffer, uint32_t bufferLength, uint32_t timeoutMs,
                    uint16_t encryptionValue, uint8_t returnImmediately, int32_t* status,
                    uint32_t maxScanLines, uint32_t argA, uint32_t wait, uint32_t argC, uint32_t argD,
                    uint32_t argB, uint8_t testPattern) noexcept;
  uint32_t bulkReadCompletion(uint32_t unit, int32_t* status) noexcept;
  bool bulkReadOK(uint32_t unit) noexcept;
  int32_t bulkReadAbort(uint32_t unit) noexcept;

  // A read waiting for its answer gives up (140) within one slice of the service being gone.
  static constexpr uint32_t kBulkWaitSliceMs = 100;

  uint32_t getOpenUnitNumber() const noexcept { return m_openUnit.load(); }
  const char* getSensorText() const noexcept { return m_sensorText; }
  platform::Event& resumeEvent() noexcept { return m_resumeEvent; }

  // A notification event name from a reply is used only if it is "Global\" followed by
  // [A-Za-z0-9_.-] (no ".."), zero-terminated inside the field and short enough to map.
  static bool acceptEventName(const char* field, uint32_t fieldSize, std::string* name);

 private:
  // Sends a typed request; the reply record is in cmd.rPayload on kWaitReplied.
  uint32_t typedRequest(protocol::CommandBlock& cmd, uint32_t unit, protocol::RequestType type,
                        uint32_t lengthIn, uint32_t lengthOut, uint32_t txTimeoutMs,
                        int32_t* status) noexcept;
  // Waits for the bulk-read-available event: timeoutMs + 100 ms (timeoutMs 0: no limit), in
  // slices, ending early when the service is seen gone (*gone then).
  uint32_t waitBulkAnswer(uint32_t timeoutMs, bool* gone) noexcept;
  // The answer header is this requester's: process, thread and unit match.
  bool bulkAnswerIsMine(const protocol::BulkReadHeader& header, const char* operation) noexcept;
  // Typed request whose reply must carry the same type: 105 and `mismatchText` otherwise.
  int32_t checkedRequest(protocol::CommandBlock& cmd, uint32_t unit, protocol::RequestType type,
                         uint32_t lengthIn, uint32_t lengthOut, uint32_t txTimeoutMs,
                         const char* mismatchFormat, bool* replied) noexcept;

  // Set by a reopen on the event notifier's thread while callers read it.
  std::atomic<uint32_t> m_openUnit;
  char m_sensorText[protocol::kSensorTextSize] = {};
  platform::Event m_sendCommandEvent;
  platform::Event m_receiveReplyEvent;
  VSharedMemory m_commandReply;
  platform::Event m_bulkReadEvent;
  platform::Event m_bulkReadAvailableEvent;
  VSharedMemory m_bulkReadMailbox;
  // Any thread may poll; the buffer fields change only under serviceMutex, the two words
  // also outside it.
  std::atomic<uint32_t> m_readToken{0};
  std::atomic<int32_t> m_bulkReadStatus{status::failed};
  void* m_bulkBuffer = nullptr;
  uint32_t m_bulkBufferLength = 0;
  platform::Mutex m_serviceMutex;
  std::unique_ptr<zelFPServiceHandlerEventListener> m_listener;
  platform::Event m_resumeEvent;
  bool m_linked = false;
};

}  // namespace zel
