// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/call_frame.h"

#include <cstdio>

#include "api/status_table.h"
#include "protocol/status_codes.h"
#include "sensor/suspend_readiness.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Carries out the steps around an export's work and decides whether that work runs. The runFramed
// templates call enter first; its answer sends them to the work, straight to the exit line, or
// back to the caller with no exit line. Each refusal leaves its code in the status that enter was
// given, so the order of the tests decides which code wins. The presence bits and the handle
// validator are process-wide atomics, read here without a lock.
std::atomic<uint32_t> gFrameGlobals{0};
std::atomic<HandleValidator> gHandleValidator{nullptr};

const char* separatorText(char sep) { return sep == ':' ? ": " : " - "; }

// Row formats are data, so the format checker cannot see them; the argument kinds are fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void traceEntry(const FrameRow& row, const FrameArg& arg) {
  if (!VTrace::isEnabled()) return;
  const uint32_t flags = VTRACE_ZELQUARNESENSOR;
  if (row.entryFormat == nullptr) {
    switch (arg.kind) {
      case FrameArgKind::Pointer:
        traceFormatted(flags, true, "%s( %p ) --->", row.name, arg.p);
        break;
      case FrameArgKind::Int:
        traceFormatted(flags, true, "%s( %d ) --->", row.name, arg.i);
        break;
      case FrameArgKind::None:
        traceFormatted(flags, true, "%s --->", row.name);
        break;
    }
    return;
  }
  switch (arg.kind) {
    case FrameArgKind::Pointer: traceFormatted(flags, true, row.entryFormat, arg.p); break;
    case FrameArgKind::Int: traceFormatted(flags, true, row.entryFormat, arg.i); break;
    case FrameArgKind::None: traceFormatted(flags, true, row.entryFormat); break;
  }
}

void traceExit(const FrameRow& row, const FrameArg& arg, int32_t status) {
  if (!VTrace::isEnabled()) return;
  const uint32_t flags = VTRACE_ZELQUARNESENSOR;
  // The formats print the status with %ld, and an int32_t passed through varargs would not match
  // that where long is 64 bits wide.
  const long st = static_cast<long>(status);
  if (row.exitFormat == nullptr) {
    switch (arg.kind) {
      case FrameArgKind::Pointer:
        traceFormatted(flags, true, "<--- %s( %p ), status=%ld", row.name, arg.p, st);
        break;
      case FrameArgKind::Int:
        traceFormatted(flags, true, "<--- %s( %d ), status=%ld", row.name, arg.i, st);
        break;
      case FrameArgKind::None:
        traceFormatted(flags, true, "<--- %s, status=%ld", row.name, st);
        break;
    }
    return;
  }
  switch (arg.kind) {
    case FrameArgKind::Pointer: traceFormatted(flags, true, row.exitFormat, arg.p, st); break;
    case FrameArgKind::Int: traceFormatted(flags, true, row.exitFormat, arg.i, st); break;
    // With no main argument the status is the first value printed, so such a row's exit format
    // must hold a single %ld and no %p or %d before it.
    case FrameArgKind::None: traceFormatted(flags, true, row.exitFormat, st); break;
  }
}

#pragma GCC diagnostic pop

bool ready(const FrameRow& row) {
  if (!frameGlobalsPresent(row.needs)) return false;
  // Form G asks only whether the gate exists; S and SNoGate also need the shutdown counter to be
  // below 1, so they are refused once shutdown has been counted.
  if (row.form == FrameForm::G) return haveSuspendResumeGate();
  return haveServiceShutdownCounter() && serviceShutdownValue() < 1;
}

void applySuspended(int32_t code, int32_t& status, void (*suspended)(void*, int32_t&), void* ctx) {
  if (suspended != nullptr)
    suspended(ctx, status);
  else
    status = code;
}

}  // namespace

void setFrameGlobalPresent(uint32_t needs, bool present) noexcept {
  if (present)
    gFrameGlobals.fetch_or(needs);
  else
    gFrameGlobals.fetch_and(~needs);
}

bool frameGlobalsPresent(uint32_t needs) noexcept {
  // All requested bits must be set: needs 3 with only bit 1 present gives 1, not 3, and fails. A
  // row with needs 0 passes.
  return (gFrameGlobals.load() & needs) == needs;
}

void setHandleValidator(HandleValidator validator) noexcept { gHandleValidator.store(validator); }

bool isKnownHandle(const void* handle) noexcept {
  const HandleValidator v = gHandleValidator.load();
  return handle != nullptr && v != nullptr && v(handle);
}

void frameBadParams(const FrameRow& row, const void* p, int32_t& status) noexcept {
  status = status::invalidParameter;
  ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s( %p ) FAILED, BAD PARAMS, status=%ld",
            row.name, p, static_cast<long>(status));
}

namespace frame_detail {

Entry enter(const FrameRow& row, const FrameArg& arg, int32_t& status,
            void (*suspended)(void*, int32_t&), void* ctx) noexcept {
  traceEntry(row, arg);
  status = row.initial;

  if (!ready(row)) {
    status = status::notInitialized;
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s%szelInitialize not called",
              row.name, separatorText(row.separator));
    return Entry::Exit;
  }

  const bool shortcuts = row.form == FrameForm::G && row.hasShortcut;
  // Tested before the gate, so a call made during suspend gets its answer without passing it.
  // Return also skips the exit line.
  if (shortcuts && IsInSuspend()) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, false,
              "%s: in suspend - shortcut return %s outside of mutex check", row.name,
              statusName(row.shortcut));
    applySuspended(row.shortcut, status, suspended, ctx);
    return Entry::Return;
  }

  // A refused gate sets no code of its own: the caller gets row.initial, and the exit line is
  // still traced.
  if (row.form != FrameForm::SNoGate && !passSuspendResumeGate()) return Entry::Exit;

  // Asked again because a suspend may have begun between the first test and the passing of the
  // gate.
  if (shortcuts && IsInSuspend()) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, false, "%s: in suspend - %s%s", row.name,
              row.lateShortcutText ? row.lateShortcutText : "shortcut return ",
              statusName(row.shortcut));
    applySuspended(row.shortcut, status, suspended, ctx);
    return Entry::Return;
  }

  if (row.waits && WaitForResume(row.name)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s: in suspend", row.name);
    applySuspended(row.suspendedStatus, status, suspended, ctx);
    return Entry::Exit;
  }

  if (row.checksHandle && !isKnownHandle(arg.p)) {
    if (row.unknownHandleSet) status = row.unknownHandleStatus;
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s( %p ) unknown handle, status=%ld",
              row.name, arg.p, static_cast<long>(status));
    return Entry::Exit;
  }
  return Entry::Work;
}

void exit(const FrameRow& row, const FrameArg& arg, int32_t status) noexcept {
  // The exchange stores the new status and yields the previous one in a single atomic step. After
  // an exit with 103, another 103 writes nothing, and the next different status is traced again.
  if (row.lastExit != nullptr && row.lastExit->exchange(status) == status) return;
  traceExit(row, arg, status);
}

void caught(const FrameRow& row) noexcept {
  if (row.caughtText != nullptr)
    ZEL_TRACE(VTRACE_ERROR | VTRACE_ZELQUARNESENSOR, false, "%s", row.caughtText);
  else
    traceCaughtException(row.name);
}

}  // namespace frame_detail
}  // namespace zel
