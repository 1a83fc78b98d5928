// SPDX-License-Identifier: LGPL-2.1-or-later
// The uinput backend of input injection: one virtual pointer device made through libevdev.
#include <cerrno>
#include <cstring>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include "platform/error_sink.h"
#include "platform/input_injector.h"

namespace zel::platform {
namespace {

// Turns button and wheel requests into Linux input events on a virtual pointer that the process
// creates through /dev/uinput. openUinputInjector describes the device, has the kernel create it
// and hands both libevdev handles to a UinputInjector, which owns them until its destructor. Each
// send() then writes its events followed by a sync report. Negative libevdev errors are negated
// before they reach the log or a Status.
constexpr int kDetent = 120;

// libevdev reports failures as negative errno values.
Status statusOfErrno(int err) {
  // Expects a positive errno, so callers negate first: -EACCES from libevdev arrives as EACCES and
  // gives accessDenied.
  if (err == EACCES || err == EPERM) return Status::accessDenied;
  if (err == ENOENT || err == ENODEV || err == ENXIO) return Status::notFound;
  return Status::failed;
}

void reportFailure(const char* operation, int err) {
  std::string line = std::string("platform: uinput ") + operation + " failed: errno " + std::to_string(err) +
                     " (" + std::strerror(err) + ")";
  reportError(line.c_str());
}

int buttonCode(MouseButton b) {
  switch (b) {
    case MouseButton::left: return BTN_LEFT;
    case MouseButton::right: return BTN_RIGHT;
    case MouseButton::middle: return BTN_MIDDLE;
  }
  return BTN_LEFT;
}

class UinputInjector final : public InputInjector {
 public:
  UinputInjector(libevdev* device, libevdev_uinput* uinput) : m_device(device), m_uinput(uinput) {
    // The device node may be null, in which case the sysfs path is used, and failing that a fixed
    // text. The choice is copied once, so description() never asks libevdev again.
    const char* node = libevdev_uinput_get_devnode(m_uinput);
    const char* path = libevdev_uinput_get_syspath(m_uinput);
    m_description = node != nullptr ? node : (path != nullptr ? path : "virtual device");
  }
  ~UinputInjector() override {
    libevdev_uinput_destroy(m_uinput);
    libevdev_free(m_device);
  }

  const char* backendName() const noexcept override { return "uinput"; }
  std::string description() const override { return m_description; }
  bool supportsHorizontalWheel() const noexcept override { return true; }

  uint32_t send(const MouseInput& input) noexcept override {
    int err = 0;
    switch (input.kind) {
      case MouseInputKind::buttonDown:
      case MouseInputKind::buttonUp:
        err = libevdev_uinput_write_event(m_uinput, EV_KEY, buttonCode(input.button),
                                          input.kind == MouseInputKind::buttonDown ? 1 : 0);
        break;
      case MouseInputKind::wheel:
      case MouseInputKind::horizontalWheel: {
        const bool vertical = input.kind == MouseInputKind::wheel;
        // Desktops that read the high-resolution code ignore the detent code and the other way
        // round; a device that advertises both must send both in the same frame.
        const int detents = input.data / kDetent;
        // Integer division drops a partial detent: data 60 gives 0, so only the high-resolution
        // event goes out, while -240 gives -2 detents plus -240 high-resolution units.
        if (detents != 0)
          err = libevdev_uinput_write_event(m_uinput, EV_REL, vertical ? REL_WHEEL : REL_HWHEEL, detents);
        if (err == 0)
          err = libevdev_uinput_write_event(m_uinput, EV_REL, vertical ? REL_WHEEL_HI_RES : REL_HWHEEL_HI_RES,
                                            input.data);
        break;
      }
    }
    // The sync report ends the frame, and readers take the events before it as one unit. After a
    // failed write it is skipped and that first error is kept.
    if (err == 0) err = libevdev_uinput_write_event(m_uinput, EV_SYN, SYN_REPORT, 0);
    if (err != 0) {
      reportFailure("write", -err);
      return 0;
    }
    return 1;
  }

 private:
  libevdev* m_device;
  libevdev_uinput* m_uinput;
  std::string m_description;
};

}  // namespace

std::unique_ptr<InputInjector> openUinputInjector(Status* status) noexcept {
  if (status != nullptr) *status = Status::ok;
  libevdev* device = libevdev_new();
  if (device == nullptr) {
    if (status != nullptr) *status = Status::noMemory;
    return nullptr;
  }
  libevdev_set_name(device, "zelQUARNE navigation pointer");
  libevdev_set_id_bustype(device, BUS_VIRTUAL);
  libevdev_enable_event_type(device, EV_KEY);
  for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) libevdev_enable_event_code(device, EV_KEY, code, nullptr);
  libevdev_enable_event_type(device, EV_REL);
  // send() writes no motion, but input stacks commonly recognise a mouse by its X and Y axes
  // together with its buttons.
  for (int code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
    libevdev_enable_event_code(device, EV_REL, code, nullptr);

  libevdev_uinput* uinput = nullptr;
  // In managed mode libevdev opens /dev/uinput itself and closes it on destroy.
  const int err = libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
  if (err != 0) {
    reportFailure("create(/dev/uinput)", -err);
    if (status != nullptr) *status = statusOfErrno(-err);
    libevdev_free(device);
    return nullptr;
  }
  try {
    // If the allocation or the constructor throws, ~UinputInjector does not run, so the handler
    // below releases both handles itself.
    return std::make_unique<UinputInjector>(device, uinput);
  } catch (...) {
    libevdev_uinput_destroy(uinput);
    libevdev_free(device);
    if (status != nullptr) *status = Status::noMemory;
    return nullptr;
  }
}

}  // namespace zel::platform
