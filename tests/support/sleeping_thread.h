// Knowing that another thread has begun a platform wait, without sleeping to give it time.
//
// The platform's waits end in a shared futex wait (FUTEX_WAIT_BITSET or futex_waitv); the
// kernel shows which system call a thread of this process sleeps in, so a test can hold back
// a signal until every waiter is asleep in its wait, and a signal that reaches only some of
// them shows.
#pragma once

namespace zel::test {

// The kernel's id of the calling thread.
int threadId();

// Waits (at most timeoutMs) until thread `tid` of this process sleeps in a shared futex wait.
// False when it does not get there in time, or the kernel does not show it.
bool waitUntilSleepingInWait(int tid, int timeoutMs = 10000);

}  // namespace zel::test
