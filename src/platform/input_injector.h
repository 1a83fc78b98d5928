// SPDX-License-Identifier: LGPL-2.1-or-later
// Input injection: mouse button presses and wheel turns handed to the desktop as if a pointing
// device had made them (what mouse emulation sends for taps and swipes).
//
// Three backends:
//  - uinput: one virtual pointer device made through libevdev, advertising the left, right and
//    middle buttons, the vertical and horizontal wheels with their high-resolution codes, and
//    relative X/Y (without them desktops do not treat the device as a pointer). A wheel input
//    of 120 is one detent plus 120 high-resolution units; positive vertical turns away from the
//    user (up), positive horizontal turns right.
//  - record: one text line per input appended to a file, for tests and for machines without
//    /dev/uinput (lines in recordLine's form).
//  - none: accepts nothing; every send reports 0 inputs injected.
//
// chooseInputInjector picks one when mouse emulation starts. Each injector is used by one
// thread at a time (the navigation thread); the factories are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace zel::platform {

enum class MouseInputKind : uint8_t {
  buttonDown,
  buttonUp,
  wheel,            // vertical wheel, `data` in 1/120 detents
  horizontalWheel,  // horizontal wheel, `data` in 1/120 detents
};

enum class MouseButton : uint8_t { left, right, middle };

// One input, as a single mouse input: no movement, no time, no extra information.
struct MouseInput {
  MouseInputKind kind = MouseInputKind::wheel;
  MouseButton button = MouseButton::left;  // button inputs only
  int32_t data = 0;                        // wheel inputs only

  static MouseInput down(MouseButton b) { return {MouseInputKind::buttonDown, b, 0}; }
  static MouseInput up(MouseButton b) { return {MouseInputKind::buttonUp, b, 0}; }
  static MouseInput wheelTurn(int32_t data) { return {MouseInputKind::wheel, MouseButton::left, data}; }
  static MouseInput horizontalTurn(int32_t data) {
    return {MouseInputKind::horizontalWheel, MouseButton::left, data};
  }
  bool operator==(const MouseInput&) const = default;
};

// The record backend's line for an input (without the newline): "left down", "middle up",
// "wheel 120", "hwheel -120".
std::string recordLine(const MouseInput& input);

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // "uinput", "record" or "none".
  virtual const char* backendName() const noexcept = 0;
  // Where the inputs go: the device node, the record file, or why nothing is injected.
  virtual std::string description() const = 0;
  // Whether horizontal wheel input reaches the desktop.
  virtual bool supportsHorizontalWheel() const noexcept = 0;
  // Injects one input; returns the number of inputs injected (1, or 0 on failure with an
  // error line). Never blocks for long.
  virtual uint32_t send(const MouseInput& input) noexcept = 0;
};

// The uinput device, or null with *status (accessDenied, notFound or failed) and an error line.
std::unique_ptr<InputInjector> openUinputInjector(Status* status = nullptr) noexcept;
// Appends lines to `path` (created if missing; a link is refused), or null with an error line.
std::unique_ptr<InputInjector> openRecordInjector(const std::string& path, Status* status = nullptr) noexcept;
// The injector that injects nothing; `why` is its description.
std::unique_ptr<InputInjector> makeNoInputInjector(const std::string& why);

// The backend mouse emulation uses, from the environment:
//   ZEL_INPUT_INJECTION   "uinput", "record" or "none" forces that backend (a forced backend
//                          that cannot open gives "none"); unset or "auto": uinput if it opens,
//                          otherwise record when ZEL_INPUT_RECORD_FILE names a file, otherwise none.
//   ZEL_INPUT_RECORD_FILE  the record backend's file.
// Never null.
std::unique_ptr<InputInjector> chooseInputInjector();

}  // namespace zel::platform
