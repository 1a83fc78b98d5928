// SPDX-License-Identifier: LGPL-2.1-or-later
// The Linux backend's only door to the kernel: EINTR retries, O_CLOEXEC on every descriptor,
// monotonic time-outs, the fault-injection seam, and errno-to-status translation with its
// error line. No other file of the backend retries or sets descriptor flags by hand.
//
// Wrappers return what the system call returns (-1 and errno on failure), except the futex
// calls, which return 0 or an errno value.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/status.h"
#include "platform/syscall_faults.h"

struct futex_waitv;
struct pollfd;
struct sockaddr;
struct utsname;

namespace zel::platform::sys {

// Returns the injected errno for this call, or 0 (and counts the call down).
int injectedFault(Syscall call) noexcept;

int open(const char* path, int flags, mode_t mode = 0) noexcept;  // always O_CLOEXEC
int close(int fd) noexcept;
int ftruncate(int fd, off_t length) noexcept;
int fstat(int fd, struct stat* st) noexcept;
int stat(const char* path, struct stat* st) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
int fchown(int fd, uid_t uid, gid_t gid) noexcept;
int mkdir(const char* path, mode_t mode) noexcept;
void* mmap(size_t length, int fd, off_t offset) noexcept;  // shared read-write; MAP_FAILED
int munmap(void* address, size_t length) noexcept;
// Private zeroed read-write memory; null on failure.
void* mapAnonymous(size_t length) noexcept;
// Asks for huge pages over [address, address + length) (a hint; the result is ignored).
void adviseHugePages(void* address, size_t length) noexcept;
// Record lock over the whole file, per open file description (so two descriptors of one
// process exclude each other). type: F_RDLCK, F_WRLCK or F_UNLCK.
int lock(int fd, short type, bool wait) noexcept;
// Gives an unnamed (O_TMPFILE) or named file the path `to`; fails with EEXIST if taken.
int linkDescriptor(int fd, const char* to) noexcept;
int unlink(const char* path) noexcept;
int rename(const char* from, const char* to) noexcept;
ssize_t readAll(int fd, void* buffer, size_t size) noexcept;    // until EOF or size
ssize_t writeAll(int fd, const void* buffer, size_t size) noexcept;
// One read or write (what arrived, or what fitted); EINTR before any byte is retried.
ssize_t read(int fd, void* buffer, size_t size) noexcept;
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) noexcept;
ssize_t write(int fd, const void* buffer, size_t size) noexcept;
off_t lseek(int fd, off_t offset, int whence) noexcept;
ssize_t readlink(const char* path, char* buffer, size_t size) noexcept;
int lstat(const char* path, struct stat* st) noexcept;
int access(const char* path, int mode) noexcept;
int dup(int fd) noexcept;  // always close-on-exec
int pipe(int fds[2]) noexcept;  // always O_CLOEXEC
// posix_spawn of path with the actions, argv and envp given: 0, or the error number.
int spawn(pid_t* pid, const char* path, const void* fileActions, char* const argv[],
          char* const envp[]) noexcept;
pid_t waitpid(pid_t pid, int* status, int options) noexcept;
int kill(pid_t pid, int signal) noexcept;
int chmod(const char* path, mode_t mode) noexcept;
// A stdio stream over an open descriptor (which the stream then owns); null and errno on failure.
std::FILE* fdopen(int fd, const char* mode) noexcept;

// Process identity; these cannot fail.
pid_t getpid() noexcept;
pid_t gettid() noexcept;
uid_t geteuid() noexcept;
int uname(struct utsname* name) noexcept;
// Gives the processor to another thread.
void yield() noexcept;
// The clock's time (CLOCK_MONOTONIC, CLOCK_REALTIME); it cannot fail for those.
void clockTime(clockid_t clock, timespec* now) noexcept;
// Sleeps the whole duration: an interrupted sleep goes on for what is left.
void sleepFor(const timespec& duration) noexcept;

// Signals. threadSigmask and atfork return 0 or an error number (as pthreads do); sigtimedwait
// returns the signal taken, or -1 with EAGAIN once the time-out passes (EINTR is retried with
// the time-out given again, so an interrupted wait can last longer, never shorter).
int sigaction(int signal, const struct sigaction* action, struct sigaction* old) noexcept;
int threadSigmask(int how, const sigset_t* set, sigset_t* old) noexcept;
int raise(int signal) noexcept;
[[noreturn]] void exitNow(int code) noexcept;  // _exit: no exit handlers, no stdio flush
int atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;
int sigtimedwait(const sigset_t* set, const timespec* timeout) noexcept;

// Local stream sockets (close-on-exec). send never raises SIGPIPE; poll is not retried (the
// caller owns the time-out), recv, send and accept are.
int localSocket() noexcept;
int bind(int fd, const sockaddr* address, unsigned size) noexcept;
int listen(int fd, int backlog) noexcept;
int connect(int fd, const sockaddr* address, unsigned size) noexcept;
int accept(int fd) noexcept;
ssize_t recv(int fd, void* buffer, size_t size) noexcept;
ssize_t send(int fd, const void* buffer, size_t size) noexcept;
int poll(pollfd* fds, size_t count, int timeoutMs) noexcept;
// The user id of the process at the other end of a local socket.
int peerUid(int fd, uid_t* uid) noexcept;
int fsync(int fd) noexcept;
// Sets or clears file status flags (O_NONBLOCK) of an open descriptor.
int setStatusFlags(int fd, int flags) noexcept;
int clearStatusFlags(int fd, int flags) noexcept;

// Absolute monotonic deadline `timeoutMs` from now; nullptr-equivalent for kInfinite.
struct Deadline {
  bool infinite = true;
  timespec at{};
  static Deadline after(uint32_t timeoutMs) noexcept;
  bool passed() const noexcept;
};

// Futexes are shared (not private) so one word serves every process mapping it.
int futexWait(const uint32_t* word, uint32_t expected, const Deadline& deadline) noexcept;
int futexWake(const uint32_t* word, int count) noexcept;
int futexWaitAny(const uint32_t* const* words, const uint32_t* expected, size_t count,
                 const Deadline& deadline) noexcept;

// errno -> status for the operation, with the error line
// "platform: <op>(<name>) failed: errno <n> (<text>)". Returns the status.
Status fail(const char* op, const std::string& name, int err) noexcept;
// The same with a status chosen by the caller.
Status fail(Status status, const char* op, const std::string& name, int err) noexcept;
// An error line without an errno: "platform: <op>(<name>): <what>".
Status fail(Status status, const char* op, const std::string& name, const char* what) noexcept;

Status statusFromErrno(int err) noexcept;

}  // namespace zel::platform::sys
