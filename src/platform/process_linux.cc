// SPDX-License-Identifier: LGPL-2.1-or-later
// Process and user facts of the Linux backend.
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

// getpid() is a system call; the id is cached and renewed in a forked child.
std::atomic<uint32_t> gProcessId{0};

// Runs in the child after a fork: 0 marks the id as unknown, so the child's next processId() asks
// the system again instead of answering with the parent's id.
void forgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t processId() noexcept {
  uint32_t pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    // The static registers the handler once, and a forked child inherits the registration. Threads
    // that race here store the same id, so relaxed order is enough.
    static const int registered = sys::atfork(nullptr, nullptr, forgetProcessId);
    (void)registered;
    pid = static_cast<uint32_t>(sys::getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t threadId() noexcept {
  // Cached per thread; a forked child's thread has another id than its parent's had.
  thread_local uint32_t tid = 0;
  thread_local uint32_t tidProcess = 0;
  const uint32_t pid = processId();
  // After a fork the surviving thread keeps its thread_local values: with tidProcess 100 and pid
  // now 200 the cached tid is stale and is read again.
  if (tid == 0 || tidProcess != pid) {
    tid = static_cast<uint32_t>(sys::gettid());
    tidProcess = pid;
  }
  return tid;
}

uint32_t effectiveUserId() noexcept { return static_cast<uint32_t>(sys::geteuid()); }

namespace {

// The start of /proc/<pid>/<name> as a string; false when it cannot be read or is empty.
template <size_t N>
bool readProcessFile(uint32_t pid, const char* name, char (&text)[N]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
  const int fd = sys::open(path, O_RDONLY);
  if (fd < 0) return false;
  // One byte is kept back for the terminating zero. A longer file is cut there, so callers can
  // rely only on fields near its start.
  const ssize_t n = sys::readAll(fd, text, N - 1);
  sys::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

}  // namespace

bool processEffectiveUid(uint32_t pid, uint32_t* uid) noexcept {
  if (pid == 0 || uid == nullptr) return false;
  char text[4096];
  if (!readProcessFile(pid, "status", text)) return false;
  // "Uid:\treal\teffective\tsaved\tfilesystem", a line of its own.
  for (const char* line = text; line != nullptr && *line != '\0';) {
    unsigned real = 0, effective = 0;
    // The blanks in the format match the tabs. A line other than the Uid line yields fewer than
    // two numbers, and the scan moves on past its newline.
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      *uid = effective;
      return true;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

namespace {

// Fields 3 (state) and 22 (start time) of /proc/<pid>/stat.
bool processStat(uint32_t pid, char* state, uint64_t* start) {
  char text[1024];
  if (!readProcessFile(pid, "stat", text)) return false;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  while (*p == ' ') ++p;
  *state = *p;
  // p stands on field 3; nineteen rounds each step over one field, so it ends at the blank before
  // field 22, which strtoull skips. A text that ends sooner is refused.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return false;
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return false;
  *start = v;
  return true;
}

}  // namespace

bool processStartTime(uint32_t pid, uint64_t* start) noexcept {
  char state = 0;
  // *start may already be filled in when the result is false: a zombie's entry still parses, and
  // only then is its state tested.
  return pid != 0 && processStat(pid, &state, start) && state != 'Z' && state != 'X';
}

bool processRuns(uint32_t pid, uint64_t start) noexcept {
  // kill() takes 0 and negative ids as process groups, and a pid above INT32_MAX would turn
  // negative in the cast.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means that it does,
  // under another user.
  if (sys::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t actual = 0;
  if (!processStat(pid, &state, &actual)) return true;  // /proc hidden: the signal test stands
  if (state == 'Z' || state == 'X') return false;
  // With start 5000 and a process of this pid that started at 9000, the id has been reused and the
  // answer is false.
  return start == 0 || actual == start;
}

std::string executablePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = sys::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink neither terminates the text nor reports a cut. A result that fills the buffer may
    // be truncated, so 4096 bytes filled means another try with 8192.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string executableName() {
  const std::string path = executablePath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

std::string homeFolder() {
  std::string home = environmentValue("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // pw_dir points into buffer; the returned string copies it before buffer is destroyed.
  if (getpwuid_r(sys::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_dir;
  return std::string();
}

// XDG rules: a relative value is ignored.
std::string xdgFolder(const char* variable, const char* fallback) {
  std::string v = environmentValue(variable);
  if (!v.empty() && v[0] == '/') return v;
  const std::string home = homeFolder();
  // Without a home the result is empty, since the bare fallback would name a folder directly under
  // the root.
  return home.empty() ? std::string() : home + fallback;
}

}  // namespace

std::string userDataFolder() { return xdgFolder("XDG_DATA_HOME", "/.local/share"); }

std::string userConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", "/.config"); }

Status createPrivateFolder(const std::string& path) {
  if (path.empty()) return sys::fail(Status::invalidArgument, "create folder", path, "empty path");
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Starts at 1 to pass over a leading '/': "/a/b/c" makes "/a" and "/a/b" here, and the full path
  // follows on its own below.
  for (size_t pos = 1; pos < target.size(); ++pos) {
    if (target[pos] != '/') continue;
    const std::string part = target.substr(0, pos);
    if (sys::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return sys::fail("create folder", part, errno);
  }
  if (sys::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
    return sys::fail("create folder", target, errno);
  // The folder itself is never reached through a link, is ours, and is owner-only whatever
  // the umask or an earlier version left.
  const int fd = sys::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      return sys::fail(Status::untrusted, "create folder", target, "a link or not a folder");
    return sys::fail("create folder", target, e);
  }
  struct stat st;
  Status result = Status::ok;
  // Owner and mode are read and set through fd, so they concern the very folder opened even if the
  // path is replaced meanwhile. The owner is tested before the mode is changed, and each branch
  // goes on to the one close.
  if (sys::fstat(fd, &st) != 0) {
    result = sys::fail("create folder", target, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    result = sys::fail(Status::untrusted, "create folder", target, "not a folder");
  } else if (st.st_uid != sys::geteuid()) {
    result = sys::fail(Status::untrusted, "create folder", target, "owned by another account");
  } else if ((st.st_mode & 07777) != 0700 && sys::fchmod(fd, 0700) != 0) {
    result = sys::fail("create folder", target, errno);
  }
  sys::close(fd);
  return result;
}

}  // namespace zel::platform
