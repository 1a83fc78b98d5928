// SPDX-License-Identifier: LGPL-2.1-or-later
// VMailBox: a shared block with a mailbox mutex and a manual-reset "mail" event, for a
// producer that fills the block and signals and a consumer that waits, copies and writes back.
//
// Objects: event "Global\VMailBox_Event_" + name, mutex "Global\VMailBox_Mutex" + name, block
// "Global\" + name (VSharedMemory adds "_zelSharedMemory"). receiveMail returns with the
// mailbox mutex held (also when its read fails); the consumer ends with unlock(). The mutex is
// recursive, so lockAndUpdate may run in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "protocol/object_access.h"
#include "protocol/vshared_memory.h"

namespace zel {

class VMailBox {
 public:
  enum : uint32_t { kWaitMail = 0, kWaitAbort = 1, kWaitOther = 0xFFFFFFFFu };

  VMailBox(const char* name, uint32_t size, ObjectAccess access = ObjectAccess::createOrOpen) noexcept;
  virtual ~VMailBox();
  VMailBox(const VMailBox&) = delete;
  VMailBox& operator=(const VMailBox&) = delete;

  // True when the event, the mutex and the block all exist.
  bool isValid() const noexcept;

  // Waits without limit for mail or `abortEvent` (may be null). Mail: resets the mail event,
  // takes the mailbox mutex, reads the whole block into `buffer` (getSize() bytes) and returns
  // the read's result with the mutex held. Abort: resets the abort event and returns false.
  bool receiveMail(void* buffer, platform::Event* abortEvent, uint32_t* waitResult) noexcept;

  // Takes the mailbox mutex (recursively; a producer's read-modify-write ends with unlock()).
  bool lock() noexcept;
  // Takes the mailbox mutex, writes getSize() bytes from `buffer`, releases once.
  bool lockAndUpdate(const void* buffer) noexcept;
  void unlock() noexcept;
  void signal() noexcept;

  uint32_t getSize() const noexcept { return m_block ? m_block->getSize() : 0; }
  VSharedMemory* block() noexcept { return m_block.get(); }

 private:
  std::string m_eventName;
  platform::Event m_mailEvent;
  platform::Mutex m_mutex;
  std::unique_ptr<VSharedMemory> m_block;
};

}  // namespace zel
