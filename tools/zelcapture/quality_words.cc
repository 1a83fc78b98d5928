// SPDX-License-Identifier: LGPL-2.1-or-later
#include "quality_words.h"

#include <cstdio>

namespace zelcapture {

// Turns a record's quality bits into a readable list. Zero gives "good" at once; otherwise the
// known bits are tested in table order, so "rejected" comes first although its bit is the highest.
// Bits the table lacks are gathered into one hex entry at the end: 0x80000008 gives "rejected,
// other flags 0x00000008".
std::string qualityWords(uint32_t flags) {
  if (flags == 0) return "good";
  struct Word {
    uint32_t bit;
    const char* text;
  };
  static constexpr Word kWords[] = {
      {0x80000000u, "rejected"},
      {0x00000002u, "swipe too fast"},
      {0x00000010u, "swipe slow"},
      {0x00000004u, "swipe too short or started too late"},
      {0x00001000u, "finger off centre"},
      {0x00002000u, "speed changed suddenly or too few rate channels"},
      {0x00004000u, "anti-spoof check failed"},
      {0x00010000u, "finger range too short for the anti-spoof check"},
      {0x00020000u, "anti-spoof check on a reversed swipe"},
  };
  std::string out;
  uint32_t left = flags;
  for (const Word& w : kWords) {
    if ((flags & w.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += w.text;
    left &= ~w.bit;
  }
  if (left != 0) {
    char hex[32];
    // The longest text is 22 characters plus the terminator, so it fits for each 32-bit value.
    std::snprintf(hex, sizeof hex, "other flags 0x%08x", left);
    if (!out.empty()) out += ", ";
    out += hex;
  }
  return out;
}

}  // namespace zelcapture
