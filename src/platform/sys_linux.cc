// SPDX-License-Identifier: LGPL-2.1-or-later
// System-call wrappers of the Linux backend (see sys_linux.h).
#include "platform/sys_linux.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error_sink.h"

#ifndef SYS_futex_waitv
// Used only when the system headers lack the number. A kernel without the call answers ENOSYS,
// which futexWaitAny hands back and statusFromErrno turns into Status::unsupported.
#define SYS_futex_waitv 449
#endif

namespace zel::platform {

namespace {

// One slot per Syscall value. A countdown above 0 means armed: n says that the nth next call
// fails, so 1 is the very next. err and persistent count only while it is armed.
struct Fault {
  std::atomic<int> countdown{0};  // 0: no fault armed
  std::atomic<int> err{0};
  std::atomic<bool> persistent{false};
};

Fault gFaults[static_cast<int>(Syscall::count_)];
// Lets injectedFault leave after one load while no fault is armed. It stays true after a one-shot
// fault has fired, until clearSyscallFaults.
std::atomic<bool> gAnyFault{false};

}  // namespace

// The countdown is stored after err and persistent, so a thread that sees the slot armed also sees
// what to fail with. An nth below 1 is taken as 1.
void injectSyscallFault(Syscall call, int nth, int err, bool persistent) noexcept {
  Fault& f = gFaults[static_cast<int>(call)];
  f.err.store(err);
  f.persistent.store(persistent);
  f.countdown.store(nth < 1 ? 1 : nth);
  gAnyFault.store(true);
}

// A zero countdown is enough to disarm a slot; the old err and persistent values stay behind but
// are not read until the next injection overwrites them.
void clearSyscallFaults() noexcept {
  for (Fault& f : gFaults) f.countdown.store(0);
  gAnyFault.store(false);
}

namespace sys {

// Threads may race for the same slot, so each step down is a compare-exchange that reloads n when
// it loses. With nth = 3 the first call moves 3 to 2, the second 2 to 1, and the third sees 1,
// moves it to 0 and gets the error. A persistent fault leaves the countdown at 1, so later calls
// fail too.
int injectedFault(Syscall call) noexcept {
  if (!gAnyFault.load(std::memory_order_relaxed)) return 0;
  Fault& f = gFaults[static_cast<int>(call)];
  int n = f.countdown.load();
  while (n > 0) {
    if (n == 1) {
      if (f.persistent.load()) return f.err.load();
      if (f.countdown.compare_exchange_weak(n, 0)) return f.err.load();
    } else if (f.countdown.compare_exchange_weak(n, n - 1)) {
      return 0;
    }
  }
  return 0;
}

// Returns from the enclosing wrapper with errno set and without entering the kernel. It stands
// before retry(), so an injected EINTR reaches the caller instead of being retried.
#define ZEL_FAULT(call, failValue)                  \
  do {                                              \
    if (int e_ = injectedFault(Syscall::call)) {    \
      errno = e_;                                   \
      return failValue;                             \
    }                                               \
  } while (0)

// Calls f again while it returns -1 with EINTR. It fits only calls that report errors as -1 and
// errno, and that may be repeated from the start with the same arguments.
template <typename F>
static auto retry(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

int open(const char* path, int flags, mode_t mode) noexcept {
  ZEL_FAULT(open, -1);
  return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int close(int fd) noexcept {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return ::close(fd);
}

int ftruncate(int fd, off_t length) noexcept {
  ZEL_FAULT(ftruncate, -1);
  return retry([&] { return ::ftruncate(fd, length); });
}

int fstat(int fd, struct stat* st) noexcept {
  ZEL_FAULT(fstat, -1);
  return ::fstat(fd, st);
}

// Counts against the same fault slot as fstat, as do lstat and access, so an nth for fstat counts
// calls of all four.
int stat(const char* path, struct stat* st) noexcept {
  ZEL_FAULT(fstat, -1);
  return ::stat(path, st);
}

int fchmod(int fd, mode_t mode) noexcept { return retry([&] { return ::fchmod(fd, mode); }); }

int fchown(int fd, uid_t uid, gid_t gid) noexcept {
  return retry([&] { return ::fchown(fd, uid, gid); });
}

int mkdir(const char* path, mode_t mode) noexcept { return ::mkdir(path, mode); }

void* mmap(size_t length, int fd, off_t offset) noexcept {
  ZEL_FAULT(mmap, MAP_FAILED);
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}

int munmap(void* address, size_t length) noexcept { return ::munmap(address, length); }

// Takes no injected fault and turns MAP_FAILED into null, unlike mmap above, whose callers must
// compare with MAP_FAILED.
void* mapAnonymous(size_t length) noexcept {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void adviseHugePages(void* address, size_t length) noexcept {
#if defined(MADV_HUGEPAGE)
  ::madvise(address, length, MADV_HUGEPAGE);
#else
  (void)address;
  (void)length;
#endif
}

int lock(int fd, short type, bool wait) noexcept {
  ZEL_FAULT(lock, -1);
  // The zeroed structure matters: open-file-description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 means up to the end of the file however far it grows, so the lock also covers bytes
  // added later.
  fl.l_len = 0;
  // Without wait, a conflicting lock makes the call fail at once; with wait, it blocks and starts
  // over after a signal.
  return retry([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
}

// The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat link that
// file; without it the call would try to link the /proc entry itself. The path needs at most 14 +
// 11 characters and the terminator, so 64 bytes are enough.
int linkDescriptor(int fd, const char* to) noexcept {
  ZEL_FAULT(link, -1);
  char from[64];
  std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

int unlink(const char* path) noexcept {
  ZEL_FAULT(unlink, -1);
  return ::unlink(path);
}

int rename(const char* from, const char* to) noexcept {
  ZEL_FAULT(rename, -1);
  return ::rename(from, to);
}

// A result smaller than size means end of file. An error gives -1 even if earlier rounds read
// something, and the file position has then already moved. The fault is counted once per call of
// readAll, not once per round.
ssize_t readAll(int fd, void* buffer, size_t size) noexcept {
  ZEL_FAULT(read, -1);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A write may take only part of the data, so the loop goes on from done: of 100 bytes with 60
// taken, the next round offers the last 40. Success returns size; -1 can follow a partial write.
ssize_t writeAll(int fd, const void* buffer, size_t size) noexcept {
  ZEL_FAULT(write, -1);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int fsync(int fd) noexcept {
  ZEL_FAULT(fsync, -1);
  return retry([&] { return ::fsync(fd); });
}

ssize_t read(int fd, void* buffer, size_t size) noexcept {
  ZEL_FAULT(read, -1);
  return retry([&] { return ::read(fd, buffer, size); });
}

// Reads at the given offset and leaves the file position alone. Shares the fault slot of read with
// readAll, readlink and recv.
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) noexcept {
  ZEL_FAULT(read, -1);
  return retry([&] { return ::pread(fd, buffer, size, offset); });
}

ssize_t write(int fd, const void* buffer, size_t size) noexcept {
  ZEL_FAULT(write, -1);
  return retry([&] { return ::write(fd, buffer, size); });
}

off_t lseek(int fd, off_t offset, int whence) noexcept { return ::lseek(fd, offset, whence); }

// The kernel adds no terminating zero and cuts a longer target to size, so the caller must use the
// returned length.
ssize_t readlink(const char* path, char* buffer, size_t size) noexcept {
  ZEL_FAULT(read, -1);
  return ::readlink(path, buffer, size);
}

int lstat(const char* path, struct stat* st) noexcept {
  ZEL_FAULT(fstat, -1);
  return ::lstat(path, st);
}

int access(const char* path, int mode) noexcept {
  ZEL_FAULT(fstat, -1);
  return ::access(path, mode);
}

// Plain dup would give a descriptor without close-on-exec. The copy shares the file position, the
// status flags and any lock() with the original.
int dup(int fd) noexcept {
  ZEL_FAULT(open, -1);
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int pipe(int fds[2]) noexcept {
  ZEL_FAULT(pipe, -1);
  return ::pipe2(fds, O_CLOEXEC);
}

// Like posix_spawn it returns the error number instead of setting errno, so an injected fault is
// returned directly and ZEL_FAULT doesn't fit.
int spawn(pid_t* pid, const char* path, const void* fileActions, char* const argv[],
          char* const envp[]) noexcept {
  if (int e = injectedFault(Syscall::spawn)) return e;
  return ::posix_spawn(pid, path, static_cast<const posix_spawn_file_actions_t*>(fileActions),
                       nullptr, argv, envp);
}

pid_t waitpid(pid_t pid, int* status, int options) noexcept {
  ZEL_FAULT(waitpid, -1);
  return retry([&] { return ::waitpid(pid, status, options); });
}

int kill(pid_t pid, int signal) noexcept {
  ZEL_FAULT(kill, -1);
  return ::kill(pid, signal);
}

int chmod(const char* path, mode_t mode) noexcept { return retry([&] { return ::chmod(path, mode); }); }

// On failure the descriptor still belongs to the caller, who must close it.
std::FILE* fdopen(int fd, const char* mode) noexcept {
  ZEL_FAULT(fdopen, nullptr);
  return ::fdopen(fd, mode);
}

pid_t getpid() noexcept { return ::getpid(); }
pid_t gettid() noexcept { return ::gettid(); }
uid_t geteuid() noexcept { return ::geteuid(); }

int uname(struct utsname* name) noexcept {
  ZEL_FAULT(uname, -1);
  return ::uname(name);
}

void yield() noexcept { ::sched_yield(); }

void clockTime(clockid_t clock, timespec* now) noexcept { ::clock_gettime(clock, now); }

// nanosleep writes the unslept rest back into left, so each round asks only for what remains. An
// error other than EINTR, such as an invalid duration, ends the loop.
void sleepFor(const timespec& duration) noexcept {
  timespec left = duration;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old) noexcept {
  ZEL_FAULT(signal, -1);
  return ::sigaction(signal, action, old);
}

// sigaction, threadSigmask and atfork share one fault slot, but only sigaction reports through
// errno; the other two return the number.
int threadSigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (int e = injectedFault(Syscall::signal)) return e;
  return ::pthread_sigmask(how, set, old);
}

int raise(int signal) noexcept { return ::raise(signal); }

void exitNow(int code) noexcept { ::_exit(code); }

int atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  if (int e = injectedFault(Syscall::signal)) return e;
  return ::pthread_atfork(prepare, parent, child);
}

int sigtimedwait(const sigset_t* set, const timespec* timeout) noexcept {
  return retry([&] { return ::sigtimedwait(set, nullptr, timeout); });
}

// localSocket, bind and listen share one fault slot: when they are called in that order, nth = 2
// fails the bind.
int localSocket() noexcept {
  ZEL_FAULT(socket, -1);
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int bind(int fd, const sockaddr* address, unsigned size) noexcept {
  ZEL_FAULT(socket, -1);
  return ::bind(fd, address, size);
}

int listen(int fd, int backlog) noexcept {
  ZEL_FAULT(socket, -1);
  return ::listen(fd, backlog);
}

int connect(int fd, const sockaddr* address, unsigned size) noexcept {
  ZEL_FAULT(connect, -1);
  return ::connect(fd, address, size);
}

// accept4 sets close-on-exec as it creates the descriptor, so a child started by another thread in
// between can't inherit it.
int accept(int fd) noexcept {
  ZEL_FAULT(accept, -1);
  return retry([&] { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); });
}

ssize_t recv(int fd, void* buffer, size_t size) noexcept {
  ZEL_FAULT(read, -1);
  return retry([&] { return ::recv(fd, buffer, size, 0); });
}

// Writing to a closed peer gives EPIPE instead of a signal. The call may send only part of the
// data, so the caller must check the count.
ssize_t send(int fd, const void* buffer, size_t size) noexcept {
  ZEL_FAULT(write, -1);
  return retry([&] { return ::send(fd, buffer, size, MSG_NOSIGNAL); });
}

int poll(pollfd* fds, size_t count, int timeoutMs) noexcept {
  ZEL_FAULT(poll, -1);
  return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
}

// The kernel recorded these credentials when the connection was made; they don't follow later
// changes in the peer. *uid is written only on success.
int peerUid(int fd, uid_t* uid) noexcept {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  *uid = peer.uid;
  return 0;
}

// F_SETFL replaces the changeable flags as a set, so the present ones are read first and kept:
// adding O_NONBLOCK leaves O_APPEND on. The flags belong to the open file description, so
// duplicates of fd see the change.
int setStatusFlags(int fd, int flags) noexcept {
  const int now = ::fcntl(fd, F_GETFL);
  return now < 0 ? -1 : ::fcntl(fd, F_SETFL, now | flags);
}

int clearStatusFlags(int fd, int flags) noexcept {
  const int now = ::fcntl(fd, F_GETFL);
  return now < 0 ? -1 : ::fcntl(fd, F_SETFL, now & ~flags);
}

Deadline Deadline::after(uint32_t timeoutMs) noexcept {
  Deadline d;
  if (timeoutMs == 0xFFFFFFFFu) return d;
  d.infinite = false;
  clock_gettime(CLOCK_MONOTONIC, &d.at);
  d.at.tv_sec += timeoutMs / 1000;
  // The remainder is at most 999 ms, so the sum stays below two seconds and one carry is enough.
  // For 2500 ms from 10.7 s: 12 s and 1,200,000,000 ns, which becomes 13 s and 200,000,000 ns.
  d.at.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (d.at.tv_nsec >= 1000000000L) {
    d.at.tv_sec += 1;
    d.at.tv_nsec -= 1000000000L;
  }
  return d;
}

bool Deadline::passed() const noexcept {
  if (infinite) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The exact instant of the deadline already counts as passed.
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

// The kernel sleeps only if *word still equals expected, and otherwise returns EAGAIN at once, so
// a wake between the caller's check and this call isn't lost. EAGAIN, EINTR and ETIMEDOUT all
// reach the caller, who must look at the word again.
int futexWait(const uint32_t* word, uint32_t expected, const Deadline& deadline) noexcept {
  if (int e = injectedFault(Syscall::futexWait)) return e;
  // FUTEX_WAIT_BITSET takes an absolute time-out on the monotonic clock.
  long r = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected,
                     deadline.infinite ? nullptr : &deadline.at, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 ? 0 : errno;
}

int futexWake(const uint32_t* word, int count) noexcept {
  long r = ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
  return r < 0 ? errno : 0;
}

int futexWaitAny(const uint32_t* const* words, const uint32_t* expected, size_t count,
                 const Deadline& deadline) noexcept {
  if (int e = injectedFault(Syscall::futexWait)) return e;
  // Passed straight to the kernel, so field order and widths are fixed: 8 + 8 + 4 + 4 = 24 bytes
  // each. The kernel refuses a non-zero reserved field.
  struct Waiter {  // struct futex_waitv of <linux/futex.h>
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
  } waiters[128];
  // 128 is also the kernel's own limit for one call; the check must come before the loop, which
  // would otherwise write past the array.
  if (count > 128) return EINVAL;
  for (size_t i = 0; i < count; ++i) {
    waiters[i].val = expected[i];
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    waiters[i].flags = 2;  // FUTEX2_SIZE_U32, shared
    waiters[i].reserved = 0;
  }
  long r = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0,
                     deadline.infinite ? nullptr : &deadline.at, CLOCK_MONOTONIC);
  // The kernel returns the index of a woken futex. It is dropped here, so the caller has to check
  // its words to learn which one changed.
  return r >= 0 ? 0 : errno;
}

// Errors such as EEXIST, EAGAIN and ETIMEDOUT fall to Status::failed, so a caller that treats them
// apart must look at the errno value first.
Status statusFromErrno(int err) noexcept {
  switch (err) {
    case ENOENT: return Status::notFound;
    case EACCES:
    case EPERM:
    case EROFS: return Status::accessDenied;
    case ENOMEM:
    case ENOSPC: return Status::noMemory;
    case EINVAL:
    case ENAMETOOLONG: return Status::invalidArgument;
    case ENOSYS:
    case EOPNOTSUPP: return Status::unsupported;
    default: return Status::failed;
  }
}

Status fail(const char* op, const std::string& name, int err) noexcept {
  return fail(statusFromErrno(err), op, name, err);
}

Status fail(Status status, const char* op, const std::string& name, int err) noexcept {
  char line[512];
  char text[128];
  // The GNU strerror_r may return a fixed string and leave text untouched, so only the returned
  // pointer may be printed. A line too long for the buffer is cut by snprintf.
  const char* msg = strerror_r(err, text, sizeof text);
  std::snprintf(line, sizeof line, "platform: %s(%s) failed: errno %d (%s)", op, name.c_str(), err,
                msg);
  reportError(line);
  return status;
}

Status fail(Status status, const char* op, const std::string& name, const char* what) noexcept {
  char line[512];
  std::snprintf(line, sizeof line, "platform: %s(%s): %s", op, name.c_str(), what);
  reportError(line);
  return status;
}

}  // namespace sys
}  // namespace zel::platform
