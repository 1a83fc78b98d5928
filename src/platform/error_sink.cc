// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/error_sink.h"

#include <atomic>

namespace zel::platform {

namespace {
// Holds one process-wide callback for error lines in an atomic pointer, swapped and read without a
// lock; null drops lines.
std::atomic<ErrorSink> gErrorSink{nullptr};
}

ErrorSink setErrorSink(ErrorSink sink) noexcept { return gErrorSink.exchange(sink); }

void reportError(const char* line) noexcept {
  if (ErrorSink sink = gErrorSink.load(std::memory_order_acquire)) sink(line);
}

}  // namespace zel::platform
