// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/vtrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <new>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/error_sink.h"
#include "platform/process.h"
#include "utility/library_settings.h"
#include "utility/system_wide_long.h"
#include "utility/trace_file.h"
#include "utility/trace_format.h"
#include "utility/vcritical_section.h"

#ifndef ZEL_VERSION_STRING
// Turns trace calls into finished lines and sends them to the trace file or, failing that, to the
// debug output. Formatted calls build their text first; Trace then takes the trace lock and hands
// the text to the single trace object, which filters it, opens or rolls over the file, adds a
// stamp and writes. Creating, reinitializing and destroying that object happen under the same
// lock, so none of them overlaps a line being written. Once deleteTraceLock has run, Trace drops
// what it is given.
#define ZEL_VERSION_STRING "0.0.0.0"
#endif

namespace zel {

namespace {

// Guarded by the trace lock.
VTrace* gpTrace = nullptr;

// The trace lock lives in static storage and is never destroyed by the runtime: threads that
// still trace while the process exits must find it intact.
alignas(VCriticalSection) unsigned char gTraceLockStorage[sizeof(VCriticalSection)];
// Set before the lock is destroyed, and tested by Trace before it touches the lock.
std::atomic<bool> gTraceLockDeleted{false};

void debugText(const std::string& text) noexcept {
  try {
    platform::debugOutput(text);
  } catch (...) {
  }
}

void platformErrorLine(const char* line) noexcept {
  // The line is passed as finished text and not as a format, so percent signs in it are not
  // interpreted.
  if (line != nullptr && VTrace::isEnabled()) VTrace::Trace(VTRACE_ERROR | VTRACE_NAMEDOBJECTS, line, false);
}

uint32_t readNumber(const settings::NumberSetting& setting) {
  return settings::make(setting)->getValue();
}

}  // namespace

VCriticalSection& VTrace::traceLock() noexcept {
  // Only the pointer is static, so no destructor is registered for process exit. The first caller
  // constructs the lock, and the language makes concurrent first callers wait for it.
  static VCriticalSection* lock = new (gTraceLockStorage) VCriticalSection;
  return *lock;
}

void VTrace::deleteTraceLock() noexcept {
  // The exchange lets only the first call run the destructor; further calls do nothing.
  if (!gTraceLockDeleted.exchange(true)) traceLock().~VCriticalSection();
}

void VTrace::Trace(uint32_t flags, const char* text, bool verboseOnly) noexcept {
  if (text == nullptr || gTraceLockDeleted.load(std::memory_order_relaxed)) return;
  try {
    VSingleLock lock(&traceLock(), true);
    // Without an active trace object the text still reaches the debug output, but there only
    // verbosity is checked and the channel flags play no part.
    if (gpTrace != nullptr && isActive()) {
      gpTrace->writeLine(flags, text, verboseOnly);
    } else if (!verboseOnly || isVerbose()) {
      debugText(std::string(text) + "\n");
    }
  } catch (...) {
    debugText("VTrace::Trace caught an exception\n");
  }
}

void VTrace::createTraceObject() noexcept {
  try {
    platform::setErrorSink(&platformErrorLine);
    {
      // The inner block ends the lock before the banner, whose lines each take it again through
      // Trace. A second call returns here and writes no second banner.
      VSingleLock lock(&traceLock(), true);
      if (gpTrace != nullptr) return;
      gpTrace = new VTrace;
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "===========================================================");
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "Build Version: %s", ZEL_VERSION_STRING);
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "Build Date:    %s Time: %s", __DATE__, __TIME__);
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "===========================================================");
  } catch (...) {
    debugText("VTrace::Trace caught an exception\n");
  }
}

void VTrace::destroyTraceObject() noexcept {
  try {
    VSingleLock lock(&traceLock(), true);
    delete gpTrace;
    gpTrace = nullptr;
  } catch (...) {
  }
}

bool VTrace::traceObjectExists() noexcept {
  VSingleLock lock(&traceLock(), true);
  return gpTrace != nullptr;
}

void VTrace::reinitializeTraceObject() noexcept {
  try {
    VSingleLock lock(&traceLock(), true);
    if (gpTrace != nullptr) gpTrace->initialize();
  } catch (...) {
    debugText("VTrace::Trace caught an exception\n");
  }
}

VTrace::VTrace() : m_file(std::make_unique<TraceFile>()) {
  initialize();
}

VTrace::~VTrace() {
  setActiveFlag(false);
  m_file->close();
  m_lastTick.reset();
  m_totalTicks.reset();
}

void VTrace::initialize() {
  m_file->close();
  m_fileRefused = false;
  // No current time equals -1, so the next stamp has to format its date and time afresh.
  m_stampSecond = -1;
  m_lastTick.reset();
  m_totalTicks.reset();

  if (settings::gpTraceEnabled != nullptr) {
    settings::gpTraceEnabled->reload();
    setEnabledFlag(settings::gpTraceEnabled->getValue() != 0);
  } else {
    setEnabledFlag(readNumber(settings::kTraceEnabled) != 0);
  }

  std::string refusal;
  const auto filename = settings::makeTraceFilename(&refusal);  // keeps the text alive while it is copied
  const char* name = filename->getString();
  m_fileName = name ? name : "";
  // The default file would lie in a refused folder: said once; lines go without a file.
  if (m_fileName.empty() && !refusal.empty()) debugText("VTrace: no trace file: " + refusal + "\n");
  if (m_fileName.size() > trace_format::kMaxPath) m_fileName.resize(trace_format::kMaxPath);
  m_timestampType = readNumber(settings::kTraceTimestampType);
  m_channelMask = readNumber(settings::kTraceChannelFlags);
  m_echoDebugOutput = readNumber(settings::kTraceEchoDebugOutput) != 0;
  s_verbose = readNumber(settings::kTraceVerbose) != 0;
  m_maxFileSize = readNumber(settings::kTraceMaxFileSize);
  m_rollOverCounter = 0;

  m_modulePath = platform::executablePath();
  m_moduleName = trace_format::moduleName(m_modulePath.c_str());

  setActiveFlag(true);

  m_lastTick = std::make_unique<SystemWideLONG>("VTraceLastTick", 0);
  m_totalTicks = std::make_unique<SystemWideLONG>("VTraceTotalTicks", 0);

  m_startCounter = platform::performanceCounter();
  m_counterFrequency = platform::performanceFrequency();
  // Used as a divisor when the seconds since the start are worked out, so it must not be 0.
  if (m_counterFrequency == 0) m_counterFrequency = 1;
}

namespace {

// The open errors of a file that is not the user's own private file: trying again changes
// nothing.
bool refusedForGood(int error) { return error == ELOOP || error == EPERM || error == EINVAL; }

}  // namespace

void VTrace::openFile() {
  // No file to write, or one refused already: the lines carry "NO FILE".
  if (m_fileName.empty() || m_fileRefused) return;
  int error = 0;
  if (!m_file->open(m_fileName, &error)) {
    // The name is at most kMaxPath long, and the extra 64 bytes hold 25 fixed characters, up to 11
    // for the error number and the terminator.
    char message[trace_format::kMaxPath + 64];
    trace_format::formatC(message, sizeof message, "Can't open file %s, error %ld\n", m_fileName.c_str(),
                          static_cast<long>(error));
    debugText(message);
    // A lasting refusal stops further attempts until initialize runs again; after other errors the
    // next line tries once more.
    m_fileRefused = refusedForGood(error);
  }
}

void VTrace::rollOver() {
  // Loops because the file just opened may itself be at the limit. The check comes before a write,
  // so with a limit of 1000 a file at 999 still takes a whole line and ends above it.
  while (m_file->isOpen() && m_file->position() >= m_maxFileSize) {
    ++m_rollOverCounter;
    const std::string name = trace_format::rollOverName(m_fileName, m_rollOverCounter);
    m_file->close();
    int error = 0;
    if (!m_file->open(name, &error)) {
      char message[trace_format::kMaxPath + 64];
      trace_format::formatC(message, sizeof message, "Can't open file %s, error %ld\n", name.c_str(),
                            static_cast<long>(error));
      debugText(message);
      m_fileRefused = refusedForGood(error);
      return;
    }
  }
}

void VTrace::makeStamp() {
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // The date and time texts are reused for lines within the same second.
  if (now != m_stampSecond) {
    trace_format::localDateTime(now, m_date, m_time);
    m_stampSecond = now;
  }
  // One clock reading serves both the tick count and the seconds since the start.
  const uint64_t counter = platform::performanceCounter();
  // At 10,000,000 counts a second the divisor is 10,000, so a counter of 50,000,000 gives 5000 ms.
  // A frequency below 1000 would make the divisor 0, hence the fallback to 1.
  const auto ticks = static_cast<uint32_t>(counter / (m_counterFrequency / 1000 > 0 ? m_counterFrequency / 1000 : 1));
  // The interval runs from the previous time-stamped line of any process on the machine.
  if (m_lastTick->value() == 0) m_lastTick->exchange(static_cast<int32_t>(ticks));
  const auto previous = static_cast<uint32_t>(m_lastTick->exchange(static_cast<int32_t>(ticks)));
  // Unsigned subtraction survives a wrap of the tick count: from 4294967290 to 10 gives 16.
  const uint32_t interval = m_lastTick->isValid() ? ticks - previous : 0;
  m_totalTicks->add(static_cast<int32_t>(interval));

  trace_format::StampFacts facts{m_date, m_time, 0.0, ticks, interval, platform::processId(), platform::threadId()};
  if (m_timestampType == 2) {
    const uint64_t elapsed = counter - m_startCounter;
    facts.seconds = static_cast<double>(elapsed) / static_cast<double>(m_counterFrequency);
  }
  m_stampLength = trace_format::formatStamp(m_stamp, m_timestampType, facts);
}

// Called with the trace lock held.
void VTrace::writeLine(uint32_t flags, const char* text, bool verboseOnly) {
  try {
    // One shared bit is enough, so a line flagged for two channels passes when either is switched
    // on.
    if ((flags & m_channelMask) == 0) return;
    if (!isEnabled()) return;
    if (verboseOnly && !isVerbose()) return;
    if (!isActive()) {
      debugText(std::string("VTrace (post-dtor): ") + text + "\n");
      return;
    }
    if (!m_file->isOpen()) openFile();
    // A limit of 0 means no rolling over; without this test every new file would count as full and
    // the loop would find no end.
    if (m_file->isOpen() && m_maxFileSize != 0) rollOver();

    // An empty stamp must not keep the previous line's length, since the length also selects the
    // form of the NO FILE line below.
    m_stampLength = 0;
    if (m_timestampType != 0) makeStamp();
    const std::string_view stampText(m_stamp, m_stampLength);
    if (m_file->isOpen()) {
      const size_t textLength = std::strlen(text);
      const size_t size = trace_format::fileLineSize(m_moduleName, stampText, textLength);
      // The buffer stays between lines; a line of a rare size does not keep its buffer.
      if (m_line.size() < size || m_line.size() > 8192) m_line.assign(std::max<size_t>(size, 512), '\0');
      trace_format::putFileLine(m_line.data(), m_moduleName, stampText, text, textLength);
      // The buffer may be longer than the line: 100 bytes sit in at least 512, so only the
      // computed size is written.
      const std::string_view line(m_line.data(), size);
      m_file->write(line);
      if (m_echoDebugOutput) debugText(std::string(line));
    } else if (!stampText.empty()) {
      debugText(std::string(stampText) + "|NO FILE|" + text + "\n");
    } else {
      debugText(std::string("NO FILE|") + text + "\n");
    }
  } catch (...) {
    debugText("VTrace::Trace caught an exception\n");
  }
}

void traceFormatted(uint32_t flags, bool verboseOnly, const char* format, ...) noexcept {
  if (format == nullptr) return;
  char buffer[trace_format::kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  // The text is formatted on the caller's stack before the lock is taken, so threads don't wait
  // for each other's formatting.
  const int n = trace_format::formatC(buffer, sizeof buffer, format, args);
  va_end(args);
  // After a formatting error the buffer can't be relied on, so an empty text is traced.
  if (n < 0) buffer[0] = '\0';
  VTrace::Trace(flags, buffer, verboseOnly);
}

void traceAssertFailed(const char* condition, const char* file, int line) noexcept {
  // Passing false for verboseOnly keeps failed conditions in the trace at normal verbosity, though
  // the channel mask and the enabled state still apply.
  traceFormatted(VTRACE_ERROR | VTRACE_ASSERT, false, "[* Assert *] condition [%s] not met, file %s line %d",
                 condition ? condition : "", file ? file : "", line);
}

void traceCaughtException(const char* name) noexcept {
  traceFormatted(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s caught exception", name ? name : "");
}

}  // namespace zel
