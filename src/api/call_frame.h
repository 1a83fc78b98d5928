// SPDX-License-Identifier: LGPL-2.1-or-later
// The call frame every framed export runs in: entry trace, readiness test, suspend shortcuts,
// the suspend/resume gate, WaitForResume, the handle check, the work, the exit trace, and a
// catch-all around all of it. An export states its FrameRow and its work:
//
//   int32_t zelStopCapture(void* h) {
//     return zel::runFramed(zel::kFrameZelStopCapture, zel::FrameArg::pointer(h),
//                           [&](int32_t& status) { status = ...; });
//   }
//
// The frame holds no lock across the work; the gate is taken and released at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zel {

// Readiness test forms: S tests the service-shutdown counter, G the gate; SNoGate is form S
// without passing the gate.
enum class FrameForm : uint8_t { S, SNoGate, G };

// Globals (besides the readiness counters) that a row needs; the lifecycle marks them present.
enum FrameNeed : uint32_t {
  kNeedHandleSemaphore = 1u << 0,
  kNeedGroup = 1u << 1,
  kNeedHandleList = 1u << 2,
};
void setFrameGlobalPresent(uint32_t needs, bool present) noexcept;
bool frameGlobalsPresent(uint32_t needs) noexcept;

// The handle list's membership test, installed by the owner of the handle list. Without one,
// no handle is known.
using HandleValidator = bool (*)(const void* handle) noexcept;
void setHandleValidator(HandleValidator validator) noexcept;
bool isKnownHandle(const void* handle) noexcept;

enum class FrameArgKind : uint8_t { None, Pointer, Int };

// The export's main argument, printed in its entry and exit lines.
struct FrameArg {
  FrameArgKind kind = FrameArgKind::None;
  const void* p = nullptr;
  int32_t i = 0;
  static constexpr FrameArg none() { return {}; }
  static constexpr FrameArg pointer(const void* p) { return {FrameArgKind::Pointer, p, 0}; }
  static constexpr FrameArg integer(int32_t i) { return {FrameArgKind::Int, nullptr, i}; }
};

struct FrameRow {
  const char* name;            // export name as traced
  FrameForm form;
  uint32_t needs;              // FrameNeed bits
  char separator;              // '-' for " - ", ':' for ": " in the "zelInitialize not called" line
  bool hasShortcut;            // steps 4 and 6 (form G)
  int32_t shortcut;
  bool waits;                  // step 7
  int32_t suspendedStatus;     // step 7's code
  int32_t initial;             // status at step 2
  bool checksHandle = false;   // the main argument is a handle that must be in the handle list
  int32_t unknownHandleStatus = 0;  // used when checksHandle and unknownHandleSet
  bool unknownHandleSet = false;    // false: an unknown handle keeps the initial status
  const char* entryFormat = nullptr;  // printf with the main argument; null: generic line
  const char* exitFormat = nullptr;   // printf with the main argument then the status (long)
  const char* caughtText = nullptr;   // whole line; null: "<name> caught exception"
  const char* lateShortcutText = nullptr;  // step 6 wording, null: "shortcut return "
  std::atomic<int32_t>* lastExit = nullptr;  // exit line only when the status changed
};

// A row with its export's own trace formats.
constexpr FrameRow withTraces(FrameRow row, const char* entry, const char* exit) {
  row.entryFormat = entry;
  row.exitFormat = exit;
  return row;
}

namespace frame_detail {

enum class Entry : uint8_t { Work, Exit, Return };

// Steps 1 to 8 up to the work. On a suspend step, `suspended` (may be null) sets the status
// instead of the row's code.
Entry enter(const FrameRow& row, const FrameArg& arg, int32_t& status,
            void (*suspended)(void* ctx, int32_t& status), void* ctx) noexcept;
void exit(const FrameRow& row, const FrameArg& arg, int32_t status) noexcept;
void caught(const FrameRow& row) noexcept;

}  // namespace frame_detail

// Runs `work(int32_t& status)` inside the frame and returns the final status.
template <class Work>
int32_t runFramed(const FrameRow& row, FrameArg arg, Work&& work) noexcept {
  int32_t status = row.initial;
  try {
    const auto entry = frame_detail::enter(row, arg, status, nullptr, nullptr);
    if (entry == frame_detail::Entry::Return) return status;
    if (entry == frame_detail::Entry::Work) work(status);
  } catch (...) {
    frame_detail::caught(row);
  }
  frame_detail::exit(row, arg, status);
  return status;
}

// The same, for exports whose suspend answer is not a plain code: `onSuspend(int32_t& status)`
// runs at steps 4, 6 and 7 in place of the row's codes.
template <class Work, class OnSuspend>
int32_t runFramed(const FrameRow& row, FrameArg arg, Work&& work, OnSuspend&& onSuspend) noexcept {
  int32_t status = row.initial;
  try {
    auto thunk = [](void* ctx, int32_t& s) { (*static_cast<OnSuspend*>(ctx))(s); };
    const auto entry = frame_detail::enter(row, arg, status, thunk,
                                           const_cast<void*>(static_cast<const void*>(&onSuspend)));
    if (entry == frame_detail::Entry::Return) return status;
    if (entry == frame_detail::Entry::Work) work(status);
  } catch (...) {
    frame_detail::caught(row);
  }
  frame_detail::exit(row, arg, status);
  return status;
}

// Exports without a frame still catch everything: `caughtText` (null: "<name> caught
// exception") is traced on an exception and the status is returned as it stood.
template <class Work>
int32_t runGuarded(const char* name, const char* caughtText, int32_t initial,
                   Work&& work) noexcept {
  int32_t status = initial;
  try {
    work(status);
  } catch (...) {
    frame_detail::caught(FrameRow{.name = name, .form = FrameForm::S, .needs = 0,
                                  .separator = '-', .hasShortcut = false, .shortcut = 0,
                                  .waits = false, .suspendedStatus = 0, .initial = initial,
                                  .caughtText = caughtText});
  }
  return status;
}

// "<name>( %p ) FAILED, BAD PARAMS, status=%ld" and status -2.
void frameBadParams(const FrameRow& row, const void* p, int32_t& status) noexcept;

}  // namespace zel
