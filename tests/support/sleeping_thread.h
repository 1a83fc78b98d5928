// SPDX-License-Identifier: LGPL-2.1-or-later
// Knowing that another thread has begun a platform wait, without sleeping to give it time.
//
// The platform's objects are shared between processes, so a thread waiting for one sleeps in
// a shared futex wait (FUTEX_WAIT or FUTEX_WAIT_BITSET on a shared word, or futex_waitv);
// the kernel shows which system call a thread of this process sleeps in. A test can so hold
// back a signal until every waiter is asleep in its wait (a signal that reaches only some of
// them shows), or go on once another thread is held by a lock the test holds.
#pragma once

namespace zel::test {

// The kernel's id of the calling thread.
int threadId();

// Waits (at most timeoutMs) until thread `tid` of this process sleeps in a shared futex wait.
// False when it does not get there in time, or the kernel does not show it.
bool waitUntilSleepingInWait(int tid, int timeoutMs = 10000);

// The same for any futex wait, the process's own locks and condition variables included.
bool waitUntilSleepingInAnyWait(int tid, int timeoutMs = 10000);

// The same for a timed sleep (nanosleep, clock_nanosleep): a thread that polls a state with
// pauses between its looks has looked at least once when it sleeps.
bool waitUntilSleepingInTimedSleep(int tid, int timeoutMs = 10000);

// The same as waitUntilSleepingInWait for the main thread of child process `pid`, such as a
// helper process that waits on a shared object.
bool waitUntilProcessSleepsInWait(int pid, int timeoutMs = 10000);

}  // namespace zel::test
