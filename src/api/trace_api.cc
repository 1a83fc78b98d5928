// SPDX-License-Identifier: LGPL-2.1-or-later
// The tracing exports: ask whether tracing is on, switch it, add an application line.
#include <cstdarg>

#include "utility/library_lifetime.h"
#include "utility/library_settings.h"
#include "utility/trace_format.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

extern "C" {

// Lets an application query, switch and write to the library's trace. Tracing counts as on only
// when VTrace is both active and enabled; zelEnableTrace stores the setting and then updates these
// flags, and zelTrace tests the enabled one before formatting. Each call catches exceptions so
// that none reaches the C caller.
ZEL_EXPORT int32_t zelTraceEnabled(void) {
  try {
    return (zel::VTrace::isActive() && zel::VTrace::isEnabled()) ? 1 : 0;
  } catch (...) {
    zel::traceCaughtException("zelTraceEnabled");
    return 0;
  }
}

ZEL_EXPORT void zelEnableTrace(int32_t enable) {
  try {
    zel::watchForProcessExit();
    const bool on = enable != 0;
    if (zel::settings::gpTraceEnabled != nullptr) {
      zel::settings::gpTraceEnabled->setValue(on);
    } else {
      zel::settings::make(zel::settings::kTraceEnabled)->setValue(on);
    }
    // Storing the setting comes first: if it throws, the running flags stay as they were.
    zel::VTrace::setEnabledFlag(on);
    // The active flag is touched only when a trace object exists.
    if (zel::VTrace::traceObjectExists()) zel::VTrace::setActiveFlag(on);
  } catch (...) {
    zel::traceCaughtException("zelEnableTrace");
  }
}

ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelTrace(const char* format, ...) {
  try {
    zel::watchForProcessExit();
    if (format == nullptr) {  // nothing to format: reported like a failure to format
      zel::traceCaughtException("zelTrace");
      return ZELQUARNE_SENSOR_failed;
    }
    // Comes after the null test, so a null format fails even with tracing off.
    if (!zel::VTrace::isEnabled()) return ZELQUARNE_SENSOR_OK;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = zel::trace_format::formatC(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
      zel::traceCaughtException("zelTrace");
      return ZELQUARNE_SENSOR_failed;
    }
    zel::VTrace::Trace(zel::VTRACE_ZELQUARNESENSOR, buffer, true);
    return ZELQUARNE_SENSOR_OK;
  } catch (...) {
    zel::traceCaughtException("zelTrace");
    return ZELQUARNE_SENSOR_failed;
  }
}

}  // extern "C"
