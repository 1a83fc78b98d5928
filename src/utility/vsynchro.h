// SPDX-License-Identifier: LGPL-2.1-or-later
// VSynchro: base of the wrappers over waitable kernel objects (VMutex, VSemaphore,
// VCountingSemaphore). It forms the object name, owns the platform handle, waits with a
// time-out and traces every step on VTRACE_VTHREADS, so lock problems can be read from the
// trace file. No operation throws; a wrapper whose object could not be made keeps a null
// handle and every wait on it fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wait.h"

namespace zel {

inline constexpr uint32_t NO_THREADS_ID = 0xFFFFFFFFu;
inline constexpr uint32_t VINFINITE = 0xFFFFFFFFu;

// How a named object is reached: the library's own objects are created if missing; objects
// that another party (the service) serves are only opened, with the owner check.
enum class VOpenMode { createOrOpen, openExisting };

class VSynchro {
 public:
  // Name = "Global\" (if global) + prefix + name; empty prefix and name: unnamed.
  VSynchro(const char* prefix, const char* name, bool global);
  virtual ~VSynchro();
  VSynchro(const VSynchro&) = delete;
  VSynchro& operator=(const VSynchro&) = delete;

  // Waits with the pending time-out of the VLockers queued here, or without limit if none.
  virtual bool acquire();
  virtual bool release() = 0;

  // Waits up to timeoutMs (VINFINITE: no limit); true when the object is now held.
  bool acquire(uint32_t timeoutMs);

  // Replaces the handle (releasing and closing the old one) and records the installing thread.
  void setOsHandle(std::unique_ptr<platform::WaitableObject> handle);

  bool isNamed() const { return !m_name.empty(); }
  // The full object name, or "(null)" for an unnamed object (as trace lines print it).
  const char* traceName() const { return m_name.empty() ? "(null)" : m_name.c_str(); }
  const std::string& name() const { return m_name; }
  platform::WaitableObject* handle() const { return m_hObject.get(); }

  // Pending time-out: the sum of the shares of the VLockers waiting here. Unlimited while any
  // of them waits without limit; other sums stop at 0xFFFFFFFE so they never turn unlimited.
  // A share of kUnlimitedShare stands for a waiter without limit.
  static constexpr uint64_t kUnlimitedShare = ~uint64_t{0};
  uint32_t pendingTimeout() const;
  void addPending(uint64_t share);
  void removePending(uint64_t share);

 protected:
  std::unique_ptr<platform::WaitableObject> m_hObject;
  uint32_t m_thisCreateThreadID;
  uint32_t m_hObjectCreateThreadID = NO_THREADS_ID;
  std::string m_name;

 private:
  // Low 48 bits: sum of finite shares; high 16 bits: number of unlimited shares.
  std::atomic<uint64_t> m_pending{0};
};

}  // namespace zel
