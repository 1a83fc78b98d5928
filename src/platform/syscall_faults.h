// SPDX-License-Identifier: LGPL-2.1-or-later
// Fault injection for the Linux backend: make the Nth next call of one system call fail.
//
// Every system call of the backend goes through one wrapper (sys_linux.h); tests use this
// seam to sweep failures over an operation and check its status, its error line and that
// nothing leaks. Not for production use. Thread-safe, but faults are process-wide.
#pragma once

namespace zel::platform {

enum class Syscall {
  open,
  ftruncate,
  fstat,
  mmap,
  lock,  // fcntl record locks
  link,
  unlink,
  rename,
  read,
  write,
  fsync,
  futexWait,
  pipe,
  spawn,
  waitpid,
  kill,
  socket,
  connect,
  accept,
  poll,
  fdopen,
  uname,
  signal,  // sigaction, the signal mask and fork handlers
  count_,
};

// The `nth` next call (1 = the very next) of `call` fails with `err`; with `persistent`,
// that call and every later one fail.
void injectSyscallFault(Syscall call, int nth, int err, bool persistent = false) noexcept;

// Removes every injected fault.
void clearSyscallFaults() noexcept;

}  // namespace zel::platform
