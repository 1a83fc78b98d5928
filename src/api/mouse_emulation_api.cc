// SPDX-License-Identifier: LGPL-2.1-or-later
// Mouse emulation exports: the settings (kept by the service), switching emulation on and off,
// and the application's listeners.
#include <cstring>

#include "api/mouse_emulation.h"
#include "navigation/mouse_emulation_listener.h"
#include "protocol/service_protocol.h"
#include "sensor/zel_fp_service_handler.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace {

constexpr uint32_t kMeZs = zel::VTRACE_MOUSEEMULATION | zel::VTRACE_ZELQUARNESENSOR;
constexpr uint32_t kMeZsErr = kMeZs | zel::VTRACE_ERROR;

// The two structs are copied into each other byte for byte, so their layouts have to agree. A
// change of size, or of either checked offset, in only one of them stops the build here.
static_assert(sizeof(ZELQUARNE_MOUSE_EMULATION_SETTINGS) == sizeof(zel::protocol::MouseEmulationSettings));
static_assert(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, autoRepeatRate) ==
              offsetof(zel::protocol::MouseEmulationSettings, autoRepeatRate));
static_assert(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, reserved) ==
              offsetof(zel::protocol::MouseEmulationSettings, serviceWords));

// Copies the whole record, the reserved words included, so what the service put there in an
// earlier read goes back to it unchanged on a write.
zel::protocol::MouseEmulationSettings toProtocol(const ZELQUARNE_MOUSE_EMULATION_SETTINGS& in) {
  zel::protocol::MouseEmulationSettings out;
  std::memcpy(&out, &in, sizeof out);
  return out;
}

}  // namespace

// Reads the settings into a local struct and copies them out only on ZELQUARNE_SENSOR_OK, so on
// failure the caller's record keeps its old content. A successful read also refreshes the shared
// times in mouseTiming(); the library's own settings reader calls this export for that effect and
// discards the record.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetMouseEmulationSettings(ZELQUARNE_MOUSE_EMULATION_SETTINGS* pSettings) {
  using namespace zel;
  const void* p = pSettings;
  ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p )", p);
  // Stays -1 until the service answers, so a null record, a missing handler and an early exception
  // all return -1.
  int32_t status = -1;
  try {
    if (pSettings == nullptr) {
      ZEL_TRACE(kMeZsErr, false, "zelGetMouseEmulationSettings( %p ) - NULL pSettings", p);
      return status;
    }
    // This local share keeps the handler alive for the whole call, even if
    // mouseEmulationShutdown() drops the kept one meanwhile.
    std::shared_ptr<zelFPServiceHandler> handler = mouseServiceHandler("zelGetMouseEmulationSettings", p);
    // Null comes back on the navigation thread when no handler is kept: that thread doesn't wait
    // for the lock needed to make one.
    if (!handler) return status;
    ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - call gpFPServiceHandler %p ->getMouseEmulationSettings",
              p, static_cast<void*>(handler.get()));
    protocol::MouseEmulationSettings settings{};
    status = handler->getMouseEmulationSettings(&settings);
    ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - call gpFPServiceHandler->getMouseEmulationSettings returned %d",
              p, static_cast<int>(status));
    if (status == ZELQUARNE_SENSOR_OK) {
      std::memcpy(pSettings, &settings, sizeof *pSettings);
      nav::MouseTiming& timing = mouseTiming();
      // The three times are stored one after another, not as a set, so a reader in between can see
      // a new tap interval beside an old repeat rate.
      timing.tapInterval.store(settings.tapInterval);
      ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - set gTapInterval", p);
      timing.doubleClickInterval.store(settings.doubleClickInterval);
      ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - set gDoubleClickInterval", p);
      timing.autoRepeatRate.store(settings.autoRepeatRate);
      ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - set gAutoRepeatRate", p);
      ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) - done with sets", p);
    }
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelGetMouseEmulationSettings caught an exception");
  }
  ZEL_TRACE(kMeZs, true, "zelGetMouseEmulationSettings( %p ) returns %ld", p, static_cast<long>(status));
  return status;
}

// Writes the settings to the service first and touches the navigation thread only if it accepts
// them. The status is the service's answer alone: starting and stopping the thread return nothing
// and catch their own exceptions, so ZELQUARNE_SENSOR_OK doesn't prove that the thread runs.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetMouseEmulationSettings(
    const ZELQUARNE_MOUSE_EMULATION_SETTINGS* pSettings) {
  using namespace zel;
  const void* p = pSettings;
  ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p )", p);
  int32_t status = -1;
  try {
    if (pSettings == nullptr) {
      ZEL_TRACE(kMeZsErr, false, "zelSetMouseEmulationSettings( %p ) - NULL pSettings", p);
      return status;
    }
    // The caller's record is read once, here; everything below works on this copy.
    const protocol::MouseEmulationSettings settings = toProtocol(*pSettings);
    std::shared_ptr<zelFPServiceHandler> handler = mouseServiceHandler("zelSetMouseEmulationSettings", p);
    if (!handler) return status;
    ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p ) - call gpFPServiceHandler(%p) ->setMouseEmulationSettings",
              p, static_cast<void*>(handler.get()));
    status = handler->setMouseEmulationSettings(&settings);
    ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p ) - call gpFPServiceHandler->setMouseEmulationSettings status %ld",
              p, static_cast<long>(status));
    if (status == ZELQUARNE_SENSOR_OK) {
      // The times stay as they were read last: only reading the settings changes them.
      if (settings.supported != 0 && settings.emulating != 0) {
        ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p ) - call mouseEmulation_init()", p);
        // Reached on every accepted write with both flags set, also when emulation was already on;
        // a thread that is still running is then left alone.
        mouseEmulation_init();
      } else {
        ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p ) - call mouseEmulation_uninit()", p);
        // Outside the navigation thread this waits for the thread to end, so the export can take
        // as long as a listener does.
        mouseEmulation_uninit();
      }
    }
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelSetMouseEmulationSettings caught an exception");
  }
  ZEL_TRACE(kMeZs, true, "zelSetMouseEmulationSettings( %p ) returns %ld", p, static_cast<long>(status));
  return status;
}

// Answers 1 only if the read succeeds and both flags are nonzero; a failed read gives 0, just like
// emulation being off. Because it goes through zelGetMouseEmulationSettings, asking also refreshes
// the shared times.
extern "C" ZEL_EXPORT int32_t zelIsSensorEmulatingMouse(void) {
  using namespace zel;
  ZEL_TRACE(kMeZs, true, "zelIsSensorEmulatingMouse --->");
  int32_t emulating = 0;
  try {
    ZELQUARNE_MOUSE_EMULATION_SETTINGS settings{};
    if (zelGetMouseEmulationSettings(&settings) == ZELQUARNE_SENSOR_OK)
      emulating = settings.supported != 0 && settings.emulating != 0 ? 1 : 0;
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelIsSensorEmulatingMouse caught an exception");
  }
  ZEL_TRACE(kMeZs, true, "<--- zelIsSensorEmulatingMouse returns %ld", static_cast<long>(emulating));
  return emulating;
}

// Reads the current settings, changes the one flag and writes them back, so the other fields keep
// the service's values. A failed read ends the call with its status and nothing is written.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelEmulateMouse(int32_t on) {
  using namespace zel;
  ZEL_TRACE(kMeZs, true, "<--- zelEmulateMouse( %d )", static_cast<int>(on));
  int32_t status = -1;
  try {
    ZELQUARNE_MOUSE_EMULATION_SETTINGS settings{};
    status = zelGetMouseEmulationSettings(&settings);
    if (status == ZELQUARNE_SENSOR_OK) {
      // Any nonzero argument counts as on: with supported 1, on = 5 stores 1. With supported 0, on
      // = 1 stores 0, so the write below takes the stopping branch and may still return
      // ZELQUARNE_SENSOR_OK.
      settings.emulating = settings.supported != 0 && on != 0 ? 1 : 0;
      status = zelSetMouseEmulationSettings(&settings);
    }
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelEmulateMouse caught an exception");
  }
  ZEL_TRACE(kMeZs, true, "zelEmulateMouse( %d ) returns %ld", static_cast<int>(on), static_cast<long>(status));
  return status;
}

// Needs neither the service nor a running navigation thread, so listeners can be added before
// emulation is switched on.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelAddMouseEmulationListener(ZELQUARNE_MOUSE_EMULATION_CALLBACK callback,
                                                                          void* customData) {
  using namespace zel;
  ZEL_TRACE(kMeZs, true, "zelAddMouseEmulationListener --->");
  int32_t status = -2;
  try {
    if (callback == nullptr) {
      ZEL_TRACE(kMeZsErr, false, "zelAddMouseEmulationListener - NULL callback, status=%ld", static_cast<long>(status));
    } else {
      // Set before the call so that an exception from the listener list returns -1, while -2 is
      // kept for a null callback.
      status = -1;
      nav::mouseEmulationListeners().addApplicationListener(callback, customData);
      status = ZELQUARNE_SENSOR_OK;
    }
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelAddMouseEmulationListener caught exception (API)");
  }
  ZEL_TRACE(kMeZs, true, "<--- zelAddMouseEmulationListener return %ld", static_cast<long>(status));
  return status;
}

// The callback alone identifies what to remove; the customData given when adding plays no part.
extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRemoveMouseEmulationListener(
    ZELQUARNE_MOUSE_EMULATION_CALLBACK callback) {
  using namespace zel;
  ZEL_TRACE(kMeZs, true, "zelRemoveMouseEmulationListener --->");
  int32_t status = -2;
  try {
    if (callback == nullptr) {
      ZEL_TRACE(kMeZsErr, false, "zelRemoveMouseEmulationListener - NULL callback, status=%ld",
                static_cast<long>(status));
    } else {
      status = -1;
      // A callback that the list doesn't report as removed leaves -1, the same status as an
      // exception.
      if (nav::mouseEmulationListeners().removeApplicationListener(callback)) status = ZELQUARNE_SENSOR_OK;
    }
  } catch (...) {
    ZEL_TRACE(kMeZsErr, false, "zelRemoveMouseEmulationListener caught exception (API)");
  }
  ZEL_TRACE(kMeZs, true, "<--- zelRemoveMouseEmulationListener return %ld", static_cast<long>(status));
  return status;
}
