// Interim VTrace backend: lines go to stderr while the trace file writer is being built.
#include "utility/vtrace.h"

#include <cstdarg>
#include <cstdio>

namespace zel {

void VTrace::Trace(uint32_t /*flags*/, const char* text, bool verboseOnly) noexcept {
  if (verboseOnly || text == nullptr) return;
  std::fprintf(stderr, "%s\n", text);
}

void traceFormatted(uint32_t flags, bool verboseOnly, const char* format, ...) noexcept {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  VTrace::Trace(flags, buffer, verboseOnly);
}

void traceAssertFailed(const char* condition, const char* file, int line) noexcept {
  traceFormatted(VTRACE_ERROR | VTRACE_ASSERT, false,
                 "[* Assert *] condition [%s] not met, file %s line %d", condition, file, line);
}

void traceCaughtException(const char* name) noexcept {
  traceFormatted(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s caught exception", name);
}

}  // namespace zel
