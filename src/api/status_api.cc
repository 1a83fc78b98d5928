// SPDX-License-Identifier: LGPL-2.1-or-later
// zelStatusToString: message text of a status code, from the compiled-in string table.
#include <cstring>

#include "api/status_table.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

extern "C" ZEL_EXPORT int32_t zelStatusToString(ZELQUARNE_SENSOR_STATUS status, char* buffer,
                                                uint32_t bufferSize) {
  // No frame and no lock: callers use it from any state, even before zelInitialize.
  if (buffer == nullptr || bufferSize == 0) {
    ZEL_TRACE(zel::VTRACE_ZELQUARNESENSOR | zel::VTRACE_ERROR, false,
              "zelStatusToString( %ld, %p, %lu ) FAILED, BAD PARAMS, nothing copied", static_cast<long>(status),
              static_cast<void*>(buffer), static_cast<unsigned long>(bufferSize));
    return 0;
  }
  const zel::StatusEntry& entry = zel::statusEntry(status);
  const char* text = zel::statusStringById(entry.stringId);
  if (text == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  size_t n = std::strlen(text);
  if (n > bufferSize - 1) n = bufferSize - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}
