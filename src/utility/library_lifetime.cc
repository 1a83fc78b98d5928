// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/library_lifetime.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "utility/global_security_attributes.h"
#include "utility/library_settings.h"
#include "utility/vtrace.h"

namespace zel {

VCriticalSection* gpInitLock = nullptr;

namespace {

std::atomic<bool> gAttached{false};
std::atomic<bool> gExiting{false};
std::atomic<DetachHandler> gDetachHandler{nullptr};
std::once_flag gExitWatch;

void markExit() { gExiting.store(true); }

}  // namespace

void libraryAttach() noexcept {
  if (gAttached.exchange(true)) return;
  try {
    VTrace::traceLock();
    gpGlobalSecurityAttributes = new VGlobalSecurityAttributes;
    gpInitLock = new VCriticalSection;
    settings::gpTraceEnabled = settings::make(settings::kTraceEnabled).release();
    VTrace::setEnabledFlag(settings::gpTraceEnabled->getValue() != 0);
    settings::gpLowerLimitDPI = settings::make(settings::kLowerLimitDPI).release();
  } catch (...) {
    // Whatever could not be made stays null; its users check.
  }
}

void libraryDetach(bool processExiting) noexcept {
  if (!gAttached.exchange(false)) return;
  if (processExiting) return;
  try {
    if (DetachHandler handler = gDetachHandler.load()) handler();
    VTrace::destroyTraceObject();
    delete settings::gpLowerLimitDPI;
    settings::gpLowerLimitDPI = nullptr;
    delete settings::gpTraceEnabled;
    settings::gpTraceEnabled = nullptr;
    delete gpInitLock;
    gpInitLock = nullptr;
    delete gpGlobalSecurityAttributes;
    gpGlobalSecurityAttributes = nullptr;
  } catch (...) {
  }
}

void setDetachHandler(DetachHandler handler) noexcept { gDetachHandler.store(handler); }
DetachHandler detachHandler() noexcept { return gDetachHandler.load(); }

void watchForProcessExit() noexcept {
  // exit() runs handlers in reverse order of registration and the unload hook last of all;
  // dlclose runs the unload hook before this library's own handlers. So the mark is set
  // before the hook exactly when the process exits.
  std::call_once(gExitWatch, [] { std::atexit(markExit); });
}

bool processIsExiting() noexcept { return gExiting.load(); }

}  // namespace zel
