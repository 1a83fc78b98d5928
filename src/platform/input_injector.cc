// SPDX-License-Identifier: LGPL-2.1-or-later
// The record and none backends of input injection, and the choice among the three.
#include "platform/input_injector.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error_sink.h"
#include "platform/private_append_file.h"

namespace zel::platform {
namespace {

// Turns mouse inputs into text lines in a file, or refuses them, and picks the backend from two
// environment variables. chooseInputInjector() tries the candidates in order and ends with an
// injector that sends nothing, whose description tells why. openRecordInjector() opens the file
// and passes it to a RecordInjector, which then owns it; each send() formats its input through
// recordLine() and appends it under a lock.
const char* buttonName(MouseButton b) {
  switch (b) {
    case MouseButton::left: return "left";
    case MouseButton::right: return "right";
    case MouseButton::middle: return "middle";
  }
  return "left";
}

class RecordInjector final : public InputInjector {
 public:
  RecordInjector(std::FILE* file, std::string path) : m_file(file), m_path(std::move(path)) {}
  ~RecordInjector() override { std::fclose(m_file); }

  const char* backendName() const noexcept override { return "record"; }
  std::string description() const override { return m_path; }
  bool supportsHorizontalWheel() const noexcept override { return true; }

  uint32_t send(const MouseInput& input) noexcept override {
    // Building the line allocates and may throw; the catch turns that into 0 inputs sent, since
    // send() is noexcept.
    try {
      // The newline joins the text before the lock is taken, so the line goes out in one locked
      // write and cannot mix with another thread's.
      const std::string line = recordLine(input) + "\n";
      std::lock_guard lock(m_lock);
      // Flushed per line: readers (tests) see each input as soon as it was sent.
      if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0) {
        reportError(("platform: input record write(" + m_path + ") failed").c_str());
        return 0;
      }
      return 1;
    } catch (...) {
      return 0;
    }
  }

 private:
  std::mutex m_lock;
  std::FILE* m_file;
  std::string m_path;
};

class NoInputInjector final : public InputInjector {
 public:
  explicit NoInputInjector(std::string why) : m_why(std::move(why)) {}
  const char* backendName() const noexcept override { return "none"; }
  std::string description() const override { return m_why; }
  bool supportsHorizontalWheel() const noexcept override { return false; }
  uint32_t send(const MouseInput&) noexcept override { return 0; }

 private:
  std::string m_why;
};

// Unset and empty variables both come back as an empty string, so the callers treat them alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string recordLine(const MouseInput& input) {
  switch (input.kind) {
    case MouseInputKind::buttonDown: return std::string(buttonName(input.button)) + " down";
    case MouseInputKind::buttonUp: return std::string(buttonName(input.button)) + " up";
    case MouseInputKind::wheel: return "wheel " + std::to_string(input.data);
    case MouseInputKind::horizontalWheel: return "hwheel " + std::to_string(input.data);
  }
  // Reached only when kind holds a value outside the enumeration.
  return "unknown";
}

std::unique_ptr<InputInjector> openRecordInjector(const std::string& path, Status* status) noexcept {
  if (status != nullptr) *status = Status::ok;
  int error = 0;
  std::FILE* file = openPrivateAppendFile(path, &error);
  if (file == nullptr) {
    reportError(("platform: input record open(" + path + ") failed: errno " + std::to_string(error) + " (" +
                 std::strerror(error) + ")").c_str());
    // Only a missing path component gives notFound; a refused permission, for example, gives
    // failed, and the error line carries the errno.
    if (status != nullptr) *status = error == ENOENT ? Status::notFound : Status::failed;
    return nullptr;
  }
  try {
    return std::make_unique<RecordInjector>(file, path);
  } catch (...) {
    // No injector took over the file when this throws, so it has to be closed here.
    std::fclose(file);
    if (status != nullptr) *status = Status::noMemory;
    return nullptr;
  }
}

std::unique_ptr<InputInjector> makeNoInputInjector(const std::string& why) {
  return std::make_unique<NoInputInjector>(why);
}

std::unique_ptr<InputInjector> chooseInputInjector() {
  const std::string forced = environment("ZEL_INPUT_INJECTION");
  const std::string recordFile = environment("ZEL_INPUT_RECORD_FILE");
  if (forced == "none") return makeNoInputInjector("switched off (ZEL_INPUT_INJECTION=none)");
  if (forced == "record") {
    if (recordFile.empty()) return makeNoInputInjector("no record file (ZEL_INPUT_RECORD_FILE is not set)");
    if (auto injector = openRecordInjector(recordFile)) return injector;
    return makeNoInputInjector("the record file " + recordFile + " cannot be opened");
  }
  // Reached for "uinput", "auto", an unset variable and any other unrecognised value, so all of
  // these try the device first.
  if (auto injector = openUinputInjector()) return injector;
  // A forced uinput stops here even when a record file is named; only the unforced choice falls
  // back to recording.
  if (forced == "uinput") return makeNoInputInjector("/dev/uinput cannot be used");
  if (!recordFile.empty()) {
    if (auto injector = openRecordInjector(recordFile)) return injector;
    return makeNoInputInjector("no /dev/uinput, and the record file " + recordFile + " cannot be opened");
  }
  return makeNoInputInjector("no /dev/uinput and no record file");
}

}  // namespace zel::platform
