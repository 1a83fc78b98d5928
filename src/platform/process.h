// SPDX-License-Identifier: LGPL-2.1-or-later
// Facts about the running process and user: ids, executable path, per-user folders.
//
// Ids are 32-bit values that mean the same in every process (getpid / gettid); they are what
// crosses to the service and into trace lines. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace zel::platform {

uint32_t processId() noexcept;
uint32_t threadId() noexcept;
// The effective user of this process.
uint32_t effectiveUserId() noexcept;
// The effective user of running process `pid`; false when it does not run or /proc hides it.
bool processEffectiveUid(uint32_t pid, uint32_t* uid) noexcept;

// When process `pid` started (clock ticks since boot): the start time tells a process apart
// from a later one that got the same id. False when the process does not run or /proc does not
// show it.
bool processStartTime(uint32_t pid, uint64_t* start) noexcept;

// True while `pid` runs and, when /proc shows it, is the process that started at `start`
// (0: any). A zombie (ended, not yet reaped) has ended.
bool processRuns(uint32_t pid, uint64_t start) noexcept;

// Full path of the running executable; "" if it cannot be read.
std::string executablePath();

// The file name part of executablePath() ("zelFPService").
std::string executableName();

// Per-user application-data folder: $XDG_DATA_HOME if set to an absolute path, else
// $HOME/.local/share (home from the password database when HOME is unset). Not created.
std::string userDataFolder();

// Per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config. Not created.
std::string userConfigFolder();

// Creates `path` and missing parents with mode 0700 (existing parents are left as they
// are). The folder itself must be a real folder owned by the current user, not a symbolic
// link (untrusted otherwise); its mode is made exactly 0700. accessDenied / failed as the OS
// reports.
Status createPrivateFolder(const std::string& path);

// Reads an environment variable; "" when unset.
std::string environmentValue(const char* name);

}  // namespace zel::platform
