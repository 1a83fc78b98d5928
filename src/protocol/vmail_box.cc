// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocol/vmail_box.h"

#include "utility/vtrace.h"

namespace zel {

// Hands one block of data from a producer to a consumer: lockAndUpdate writes it, signal then
// releases a consumer waiting in receiveMail, and that consumer calls unlock when done. The block
// holds a single message, so a second write before the read replaces the first. Construction
// failures are only traced, so callers check isValid before relying on the mailbox.
VMailBox::VMailBox(const char* name, uint32_t size, ObjectAccess access) noexcept {
  if (name == nullptr) return;
  try {
    const std::string box(name);
    const std::string mutexName = std::string("Global\\VMailBox_Mutex") + box;
    const platform::Status ms =
        access == ObjectAccess::openOnly ? m_mutex.open(mutexName) : m_mutex.create(mutexName);
    if (!platform::isOk(ms))
      ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "VMailBox - failed to create mutex %s",
                mutexName.c_str());
    m_block = std::make_unique<VSharedMemory>(size, ("Global\\" + box).c_str(), access);
    m_eventName = "Global\\VMailBox_Event_" + box;
    const platform::Status es = access == ObjectAccess::openOnly
                                    ? m_mailEvent.open(m_eventName)
                                    : m_mailEvent.create(m_eventName, platform::EventReset::manual, false);
    if (!platform::isOk(es))
      ZEL_TRACE(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, false, "Failed to create event %s, error 0x%08lx",
                m_eventName.c_str(), static_cast<unsigned long>(es));
  } catch (...) {
    // Without a block isValid returns false, even if the mutex or the event was obtained before
    // the exception.
    m_block.reset();
  }
}

VMailBox::~VMailBox() {
  // Wakes a consumer still waiting so that it sees the mailbox go.
  if (m_mailEvent.isValid()) m_mailEvent.set();
  m_mailEvent.close();
  m_block.reset();
  m_mutex.close();
}

bool VMailBox::isValid() const noexcept {
  return m_mailEvent.isValid() && m_mutex.isValid() && m_block && m_block->isValid();
}

bool VMailBox::receiveMail(void* buffer, platform::Event* abortEvent, uint32_t* waitResult) noexcept {
  if (waitResult) *waitResult = kWaitOther;
  if (!m_mailEvent.isValid()) return false;
  // The order matters: the index of the signaled object is handed out as waitResult, so mail must
  // be 0 (kWaitMail) and abort 1 (kWaitAbort).
  const platform::WaitableObject* objects[2] = {&m_mailEvent, abortEvent};
  // A null or invalid abort event is left out of the wait, so index 1 can't come back and
  // abortEvent is not dereferenced below.
  const size_t count = abortEvent != nullptr && abortEvent->isValid() ? 2 : 1;
  const platform::WaitResult r = platform::waitAny(objects, count, platform::kInfinite);
  if (r.status != platform::WaitStatus::signaled) return false;
  if (waitResult) *waitResult = r.index;
  if (r.index == 1) {
    abortEvent->reset();
    return false;
  }
  // The event is cleared before the block is read. A signal that arrives during the read then
  // stays set and wakes the next call; clearing it afterwards could lose the notice of newer mail.
  m_mailEvent.reset();
  if (!m_mutex.lock().acquired()) return false;
  if (!m_block || !m_block->isValid()) return false;
  return m_block->Read(buffer, m_block->getSize(), nullptr, 0);
}

bool VMailBox::lockAndUpdate(const void* buffer) noexcept {
  if (!m_mutex.lock().acquired()) return false;
  const bool ok = m_block && m_block->isValid() && m_block->Write(buffer, m_block->getSize(), nullptr, 0);
  m_mutex.unlock();
  return ok;
}

bool VMailBox::lock() noexcept { return m_mutex.isValid() && m_mutex.lock().acquired(); }

void VMailBox::unlock() noexcept { m_mutex.unlock(); }

void VMailBox::signal() noexcept {
  if (m_mailEvent.isValid()) m_mailEvent.set();
}

}  // namespace zel
