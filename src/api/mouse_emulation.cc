// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/mouse_emulation.h"

#include <mutex>

#include "api/lifecycle.h"
#include "navigation/mouse_emulation_listener.h"
#include "navigation/navigation_thread.h"
#include "platform/clock.h"
#include "platform/input_injector.h"
#include "protocol/service_protocol.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

constexpr uint32_t kMeZs = VTRACE_MOUSEEMULATION | VTRACE_ZELQUARNESENSOR;

// One navigation run: the thread and the injector its reports go to.
struct NavigationRun {
  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<nav::NavigationThread> thread;
};

// None of these is ever destroyed: during exit() the navigation thread may still run.
std::mutex& mouseLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::mutex& handlerLock() {  // leaf lock: only around reading and swapping the pointer
  static auto* lock = new std::mutex;
  return *lock;
}
std::shared_ptr<zelFPServiceHandler>& handlerSlot() {
  static auto* slot = new std::shared_ptr<zelFPServiceHandler>;
  return *slot;
}
nav::NavReportProcessor& processor() {
  static auto* p = new nav::NavReportProcessor([] { return platform::tickCount(); });
  return *p;
}

NavigationRun* gpRun = nullptr;  // under mouseLock()
std::atomic<uint32_t> gHandlersMade{0};

std::shared_ptr<zelFPServiceHandler> currentHandler() {
  std::lock_guard lock(handlerLock());
  return handlerSlot();
}

// The library's own listener reads the settings again on a settings notice.
void rereadSettings() noexcept {
  ZELQUARNE_MOUSE_EMULATION_SETTINGS settings{};
  zelGetMouseEmulationSettings(&settings);
}

void stopRun(NavigationRun* run) {
  if (run == nullptr) return;
  run->thread->requestStop(false);
  run->thread->join();
  delete run;
}

NavigationRun* startRun() {
  auto run = std::make_unique<NavigationRun>();
  run->injector = platform::chooseInputInjector();
  ZEL_TRACE(VTRACE_MOUSEEMULATION, false, "mouseEmulation_init() - pointer input through %s: %s",
            run->injector->backendName(), run->injector->description().c_str());
  platform::InputInjector* injector = run->injector.get();
  run->thread = std::make_unique<nav::NavigationThread>(
      protocol::kNavMailboxName, [injector](nav::NavigationThread& thread, const protocol::NAVReport& report) {
        processor().process(report, mouseTiming(), *injector, [&thread](const ZELQUARNE_MOUSE_EVENT& event) {
          return nav::mouseEmulationListeners().fire(event, thread.running());
        });
      });
  if (!run->thread->start()) return nullptr;
  return run.release();
}

void resetGlobals() noexcept {
  // The times, listeners and a thread left from emulation used before initialisation stay as
  // they are: forgetting them would leak them and leave the thread running unowned.
  nav::setSettingsReader(&rereadSettings);
}

void shutdownHook() noexcept { mouseEmulationShutdown(); }

bool onNavigationThread() noexcept { return isNavigationThread(); }

constexpr MouseEmulationHooks kHooks{&resetGlobals, &shutdownHook, &onNavigationThread};

[[maybe_unused]] const bool kHooksInstalled = [] {
  setMouseEmulationHooks(&kHooks);
  nav::setSettingsReader(&rereadSettings);
  return true;
}();

}  // namespace

void mouseEmulation_init() noexcept {
  ZEL_TRACE(kMeZs, true, "mouseEmulation_init()");
  try {
    if (nav::NavigationThread::current() != nullptr) {
      nav::NavigationThread::current()->cancelStop();
    } else {
      std::lock_guard lock(mouseLock());
      if (gpRun != nullptr && (gpRun->thread->stopRequested() || gpRun->thread->ended())) {
        // A thread that was told to stop from inside (or ended) makes way for a new one.
        stopRun(gpRun);
        gpRun = nullptr;
      }
      if (gpRun == nullptr) gpRun = startRun();
    }
  } catch (...) {
    ZEL_TRACE(kMeZs | VTRACE_ERROR, false, "mouseEmulation_init() caught exception");
  }
  ZEL_TRACE(kMeZs, true, "mouseEmulation_init() returns");
}

void mouseEmulation_uninit() noexcept {
  ZEL_TRACE(kMeZs, true, "mouseEmulation_uninit()");
  try {
    if (nav::NavigationThread::current() != nullptr) {
      // Waiting for this very thread would never end: it stops after the report in hand.
      nav::NavigationThread::current()->requestStop(true);
    } else {
      std::lock_guard lock(mouseLock());
      stopRun(gpRun);
      gpRun = nullptr;
    }
  } catch (...) {
    ZEL_TRACE(kMeZs | VTRACE_ERROR, false, "mouseEmulation_uninit() caught exception");
  }
  ZEL_TRACE(kMeZs, true, "mouseEmulation_uninit() returns");
}

void mouseEmulationShutdown() noexcept {
  try {
    mouseEmulation_uninit();
    nav::mouseEmulationListeners().destroy();
    std::shared_ptr<zelFPServiceHandler> dropped;
    {
      std::lock_guard lock(mouseLock());
      std::lock_guard slot(handlerLock());
      dropped.swap(handlerSlot());
    }
  } catch (...) {
    ZEL_TRACE(kMeZs | VTRACE_ERROR, false, "mouseEmulationShutdown caught exception");
  }
}

bool isNavigationThread() noexcept { return nav::NavigationThread::current() != nullptr; }

std::shared_ptr<zelFPServiceHandler> mouseServiceHandler(const char* caller, const void* record) {
  if (auto handler = currentHandler()) return handler;
  ZEL_TRACE(kMeZs, true, "%s( %p ) - NULL gpFPServiceHandler", caller, record);
  std::shared_ptr<zelFPServiceHandler> handler;
  if (!isNavigationThread()) {
    std::lock_guard lock(mouseLock());
    handler = currentHandler();
    if (!handler) {
      handler = std::make_shared<zelFPServiceHandler>(0, true);
      gHandlersMade.fetch_add(1);
      ZEL_TRACE(kMeZs, true, "%s( %p ) - created gpFPServiceHandler %p", caller, record,
                static_cast<void*>(handler.get()));
      if (handler->isLinked()) {
        std::lock_guard slot(handlerLock());
        handlerSlot() = handler;
      }
    }
  }
  if (!handler) ZEL_TRACE(kMeZs, true, "%s( %p ) - NULL gpFPServiceHandler %p", caller, record, nullptr);
  return handler;
}

nav::MouseTiming& mouseTiming() noexcept {
  static auto* timing = new nav::MouseTiming;
  return *timing;
}

uint32_t mouseServiceHandlersMade() noexcept { return gHandlersMade.load(); }

}  // namespace zel
