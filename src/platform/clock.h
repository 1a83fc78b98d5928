// SPDX-License-Identifier: LGPL-2.1-or-later
// Clocks: a wrapping 32-bit millisecond tick, a high-resolution counter, sleep.
//
// All of them run on the monotonic clock, which has one base for the whole machine: ticks
// taken in different processes compare directly, and wall-clock changes never move them.
// Thread-safe, never fail.
#pragma once

#include <cstdint>

namespace zel::platform {

// Milliseconds of the monotonic clock cut to 32 bits (wraps after about 49.7 days).
uint32_t tickCount() noexcept;

// The same clock in 64 bits (does not wrap).
uint64_t tickCount64() noexcept;

// High-resolution counter and its frequency in counts per second.
uint64_t performanceCounter() noexcept;
uint64_t performanceFrequency() noexcept;

// Sleeps at least `milliseconds` (0 yields the processor).
void sleepMs(uint32_t milliseconds) noexcept;

}  // namespace zel::platform
