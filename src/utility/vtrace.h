// VTrace: the library's one diagnostic log, and the call-site helpers every module uses.
//
// Call sites never format anything while tracing is off: ZEL_TRACE tests the in-memory
// enabled flag first and only then formats (at most 4095 characters) and calls VTrace::Trace.
// Thread-safe: any thread may trace; lines of one process never interleave.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel {

// Channel bits of a trace line's flag word; VTRACE_ERROR marks an error line.
enum : uint32_t {
  VTRACE_ASSERT = 0x00000001,
  VTRACE_SERVICEHANDLER = 0x00000002,
  VTRACE_EVENTS = 0x00000004,
  VTRACE_IMAGEPROCESSING = 0x00000008,
  VTRACE_ZELQUARNESENSOR = 0x00000020,
  VTRACE_SIGNATURE = 0x00000040,
  VTRACE_SENSOR = 0x00000100,
  VTRACE_VLIST = 0x00000200,
  VTRACE_NAMEDOBJECTS = 0x00000400,
  VTRACE_MEMORY = 0x00004000,
  VTRACE_SECURITY = 0x00008000,
  VTRACE_SERVICEREPLY = 0x00010000,
  VTRACE_BULKREAD = 0x00080000,
  VTRACE_VTHREADS = 0x00100000,
  VTRACE_EVENTNOTIFIER = 0x00200000,
  VTRACE_MOUSEEMULATION = 0x00400000,
  VTRACE_ERROR = 0x80000000,
};

class VTrace {
 public:
  // The static entry point: one finished line (no trailing newline).
  static void Trace(uint32_t flags, const char* text, bool verboseOnly) noexcept;

  // The in-memory enabled flag that every call site tests before formatting.
  static bool isEnabled() noexcept { return s_enabled.load(std::memory_order_relaxed); }
  static void setEnabledFlag(bool on) noexcept { s_enabled.store(on, std::memory_order_relaxed); }

 private:
  static inline std::atomic<bool> s_enabled{false};
};

// Formats printf-style into a 4096-byte buffer and calls VTrace::Trace. Use ZEL_TRACE.
void traceFormatted(uint32_t flags, bool verboseOnly, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// "[* Assert *] condition [%s] not met, file %s line %d"; execution goes on.
void traceAssertFailed(const char* condition, const char* file, int line) noexcept;

// "<name> caught exception" on VTRACE_ERROR | VTRACE_ZELQUARNESENSOR.
void traceCaughtException(const char* name) noexcept;

}  // namespace zel

#define ZEL_TRACE(flags, verboseOnly, ...)                          \
  do {                                                              \
    if (::zel::VTrace::isEnabled())                                 \
      ::zel::traceFormatted((flags), (verboseOnly), __VA_ARGS__);   \
  } while (0)

#define ZELASSERT(cond)                                                          \
  do {                                                                           \
    if (!(cond) && ::zel::VTrace::isEnabled())                                   \
      ::zel::traceAssertFailed(#cond, __FILE__, __LINE__);                       \
  } while (0)
