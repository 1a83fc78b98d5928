// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/desktop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/sys_linux.h"

namespace zel::platform {

// Answers message boxes and tracks progress windows in two ways: one desktop gives fixed replies
// and logs each request, the other prints and reads on file descriptors. Public calls hold the
// object's own mutex throughout, and the helpers record, write and readLine rely on that lock
// instead of taking it, since a thread can't lock a std::mutex twice. desktop() hands out one
// shared instance, made on demand and exchanged by setDesktop.
void HeadlessDesktop::record(DesktopRequest r) noexcept {
  try {
    m_requests.push_back(std::move(r));
  } catch (...) {
    // A lost record only weakens a test's view; the answer stays the same.
  }
}

MessageBoxAnswer HeadlessDesktop::messageBox(const std::string& text, const std::string& caption,
                                             MessageBoxButtons buttons) noexcept {
  const MessageBoxAnswer answer =
      buttons == MessageBoxButtons::yesNo ? MessageBoxAnswer::no : MessageBoxAnswer::ok;
  std::lock_guard<std::mutex> g(m_lock);
  // Copying the strings into the entry can throw; catching it here keeps the noexcept promise and
  // the answer.
  try {
    record({DesktopRequest::messageBox, caption, text, buttons, answer, 0});
  } catch (...) {
  }
  return answer;
}

ProgressWindowId HeadlessDesktop::createProgressWindow(const std::string& caption) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  try {
    const ProgressWindowId id = m_next++;
    m_open.push_back(id);
    record({DesktopRequest::createProgress, caption, {}, MessageBoxButtons::ok,
            MessageBoxAnswer::ok, id});
    return id;
  } catch (...) {
    return 0;
  }
}

bool HeadlessDesktop::setProgressText(ProgressWindowId window, const std::string& text) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  // An id that was never made or is already destroyed is refused and leaves no entry in the log.
  if (std::find(m_open.begin(), m_open.end(), window) == m_open.end()) return false;
  try {
    record({DesktopRequest::progressText, {}, text, MessageBoxButtons::ok, MessageBoxAnswer::ok,
            window});
  } catch (...) {
  }
  return true;
}

void HeadlessDesktop::destroyProgressWindow(ProgressWindowId window) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = std::find(m_open.begin(), m_open.end(), window);
  if (it == m_open.end()) return;
  m_open.erase(it);
  try {
    record({DesktopRequest::destroyProgress, {}, {}, MessageBoxButtons::ok, MessageBoxAnswer::ok,
            window});
  } catch (...) {
  }
}

std::vector<DesktopRequest> HeadlessDesktop::requests() const {
  std::lock_guard<std::mutex> g(m_lock);
  // The copy is made under the lock, so the caller can walk it while other threads add requests.
  return m_requests;
}

void HeadlessDesktop::clear() {
  std::lock_guard<std::mutex> g(m_lock);
  // Only the log is emptied: open windows stay valid and m_next runs on, so old ids aren't handed
  // out again.
  m_requests.clear();
}

size_t HeadlessDesktop::openProgressWindows() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_open.size();
}

TerminalDesktop::TerminalDesktop() {
  const int fd = sys::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    // One descriptor serves both directions. If the open fails both stay -1, which makes write and
    // readLine return false.
    m_in = m_out = fd;
    m_owned = true;
  }
}

TerminalDesktop::TerminalDesktop(int inputFd, int outputFd) : m_in(inputFd), m_out(outputFd) {}

TerminalDesktop::~TerminalDesktop() {
  // Closing m_in is enough, because an owned descriptor is the same one in m_out.
  if (m_owned && m_in >= 0) sys::close(m_in);
}

bool TerminalDesktop::write(const std::string& s) noexcept {
  if (m_out < 0) return false;
  size_t done = 0;
  while (done < s.size()) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
    // other 6 from offset 4.
    const ssize_t n = sys::write(m_out, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One line without its end; false at end of input before any character.
bool TerminalDesktop::readLine(std::string& line) noexcept {
  line.clear();
  if (m_in < 0) return false;
  for (;;) {
    char c;
    // Reading single bytes leaves whatever follows the newline in the descriptor for the next
    // reader.
    const ssize_t n = sys::read(m_in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    // Characters past 256 are dropped but still consumed, so the rest of a long line can't pass as
    // the next answer.
    if (c != '\r' && line.size() < 256) line.push_back(c);
  }
}

MessageBoxAnswer TerminalDesktop::messageBox(const std::string& text, const std::string& caption,
                                             MessageBoxButtons buttons) noexcept {
  const MessageBoxAnswer fallback =
      buttons == MessageBoxButtons::yesNo ? MessageBoxAnswer::no : MessageBoxAnswer::ok;
  // The lock is held while waiting for the user, so other threads' calls on this object wait until
  // the box is answered.
  std::lock_guard<std::mutex> g(m_lock);
  try {
    if (!write("\n[" + caption + "]\n" + text + "\n")) return fallback;
    if (buttons == MessageBoxButtons::ok) {
      std::string line;
      if (write("Press Enter to continue. ")) readLine(line);
      return MessageBoxAnswer::ok;
    }
    // Unrecognised input repeats the question; after five such lines the answer is no.
    for (int tries = 0; tries < 5; ++tries) {
      std::string line;
      if (!write("Answer yes or no [y/N]: ") || !readLine(line)) return MessageBoxAnswer::no;
      std::string a;
      // Blanks are removed and case is ignored, so " Yes " becomes "yes". The unsigned char cast
      // is needed because tolower is undefined for negative values other than EOF.
      for (char c : line)
        if (c != ' ' && c != '\t') a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (a == "y" || a == "yes") return MessageBoxAnswer::yes;
      if (a.empty() || a == "n" || a == "no") return MessageBoxAnswer::no;
    }
  } catch (...) {
  }
  return MessageBoxAnswer::no;
}

ProgressWindowId TerminalDesktop::createProgressWindow(const std::string& caption) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_out < 0) return 0;
  try {
    const ProgressWindowId id = m_next++;
    m_windows.push_back({id, caption});
    return id;
  } catch (...) {
    return 0;
  }
}

bool TerminalDesktop::setProgressText(ProgressWindowId window, const std::string& text) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const Progress& p) { return p.id == window; });
  if (it == m_windows.end()) return false;
  try {
    // Each update prints a new line, such as "[Copy] 50%". A failed write is ignored, since the
    // result only says whether the window exists.
    write("[" + it->caption + "] " + text + "\n");
  } catch (...) {
  }
  return true;
}

void TerminalDesktop::destroyProgressWindow(ProgressWindowId window) noexcept {
  std::lock_guard<std::mutex> g(m_lock);
  m_windows.erase(std::remove_if(m_windows.begin(), m_windows.end(),
                                 [&](const Progress& p) { return p.id == window; }),
                  m_windows.end());
}

namespace {

std::mutex gDesktopLock;
std::shared_ptr<Desktop> gpDesktop;

std::shared_ptr<Desktop> fromSetting() {
  const char* env = std::getenv("ZEL_DESKTOP");
  // The match is exact and case-sensitive, so "Terminal" still gives the headless desktop.
  if (env && std::strcmp(env, "terminal") == 0) return std::make_shared<TerminalDesktop>();
  return std::make_shared<HeadlessDesktop>();
}

}  // namespace

std::shared_ptr<Desktop> desktop() {
  std::lock_guard<std::mutex> g(gDesktopLock);
  if (!gpDesktop) gpDesktop = fromSetting();
  // Callers share ownership, so a desktop replaced meanwhile lives on until its last holder lets
  // go.
  return gpDesktop;
}

void setDesktop(std::shared_ptr<Desktop> replacement) {
  std::lock_guard<std::mutex> g(gDesktopLock);
  // After a null, the next desktop() call reads the environment again. The old desktop may be
  // destroyed here under the lock, so its destructor must not call desktop() or setDesktop().
  gpDesktop = std::move(replacement);
}

}  // namespace zel::platform
