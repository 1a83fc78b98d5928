// SPDX-License-Identifier: LGPL-2.1-or-later
// The one table behind the status codes: code, name, string id and message text.
// zelStatusToString and the call frame's shortcut lines both read it.
#pragma once

#include <cstdint>

namespace zel {

struct StatusEntry {
  int32_t code;
  const char* name;      // enumerator name, as the frame's shortcut lines print it
  uint32_t stringId;     // id in the library's string table
  const char* message;
};

// The entry for a code; codes outside the table get the "Unknown error" entry (name "").
const StatusEntry& statusEntry(int32_t code) noexcept;

// The enumerator name of a code, "" for codes outside the table.
inline const char* statusName(int32_t code) noexcept { return statusEntry(code).name; }

// The message text of a code ("Unknown error" for codes outside the table).
inline const char* statusMessage(int32_t code) noexcept { return statusEntry(code).message; }

// The message of a string id, null for ids that carry no status message.
const char* statusStringById(uint32_t stringId) noexcept;

// Every entry in code order (for tests that walk the table).
const StatusEntry* statusTable(uint32_t* count) noexcept;

}  // namespace zel
