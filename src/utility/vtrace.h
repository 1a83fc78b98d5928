// SPDX-License-Identifier: LGPL-2.1-or-later
// VTrace: the library's one diagnostic log, and the call-site helpers every module uses.
//
// Call sites never format anything while tracing is off: ZEL_TRACE tests the in-memory
// enabled flag first and only then formats (at most 4095 characters, C locale) and calls
// VTrace::Trace. Lines go to the trace file (VTrace.out in the data folder unless the
// "filename" setting says otherwise) once the trace object exists, and to the debugger output
// before that. Thread-safe: any thread may trace; lines of one process never interleave, and
// the interval column is measured from the previous line of any process on the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "utility/trace_format.h"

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

class SystemWideLONG;
class TraceFile;
class VCriticalSection;

class VTrace {
 public:
  // The static entry point: one finished line (no trailing newline).
  static void Trace(uint32_t flags, const char* text, bool verboseOnly) noexcept;

  // The in-memory enabled flag that every call site tests before formatting.
  static bool isEnabled() noexcept { return s_enabled.load(std::memory_order_relaxed); }
  static void setEnabledFlag(bool on) noexcept { s_enabled.store(on, std::memory_order_relaxed); }

  // True while the trace object exists and writes to its file.
  static bool isActive() noexcept { return s_active.load(std::memory_order_relaxed); }
  static void setActiveFlag(bool on) noexcept { s_active.store(on, std::memory_order_relaxed); }
  static bool isVerbose() noexcept { return s_verbose.load(std::memory_order_relaxed); }

  // Creates the trace object if there is none (reading its settings) and writes the banner.
  static void createTraceObject() noexcept;
  // Destroys the trace object; later lines go to the debugger output again.
  static void destroyTraceObject() noexcept;
  static bool traceObjectExists() noexcept;
  // Reads the settings again, closing the file and restarting the roll-over count.
  static void reinitializeTraceObject() noexcept;

  // The process-wide trace lock (made on first use if the load hook has not made it yet).
  static VCriticalSection& traceLock() noexcept;
  // Deletes the trace lock; only when the library is unloaded and no thread can trace.
  static void deleteTraceLock() noexcept;

  ~VTrace();
  VTrace(const VTrace&) = delete;
  VTrace& operator=(const VTrace&) = delete;

 private:
  VTrace();
  void initialize();
  void writeLine(uint32_t flags, const char* text, bool verboseOnly);
  void openFile();
  void rollOver();
  // The stamp of a line written now, into m_stamp.
  void makeStamp();

  static inline std::atomic<bool> s_enabled{false};
  static inline std::atomic<bool> s_active{false};
  static inline std::atomic<bool> s_verbose{false};

  std::string m_modulePath;
  const char* m_moduleName = "";
  std::string m_fileName;
  // The file at the name is refused for good (a link, not a regular file, another account's):
  // said once, not tried again until the next initialisation.
  bool m_fileRefused = false;
  uint32_t m_timestampType = 2;
  std::unique_ptr<TraceFile> m_file;
  uint32_t m_maxFileSize = 0;
  int32_t m_rollOverCounter = 0;
  std::unique_ptr<SystemWideLONG> m_lastTick;
  std::unique_ptr<SystemWideLONG> m_totalTicks;
  uint64_t m_startCounter = 0;
  uint64_t m_counterFrequency = 1;
  uint32_t m_channelMask = 0xFFFFFFFFu;
  bool m_echoDebugOutput = false;
  // Kept between lines so a line costs no allocation and no local-time conversion within the
  // same second. Like every member, used under the trace lock only: a line takes one lock.
  char m_stamp[trace_format::kMaxStamp + 1] = {};
  size_t m_stampLength = 0;
  std::string m_line;
  int64_t m_stampSecond = -1;
  char m_date[16] = {};
  char m_time[16] = {};
};

// Formats printf-style (C locale, at most 4095 characters) and calls VTrace::Trace. Use ZEL_TRACE.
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
