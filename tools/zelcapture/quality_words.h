// SPDX-License-Identifier: LGPL-2.1-or-later
// The quality flags of a fingerprint record in words.
#pragma once

#include <cstdint>
#include <string>

namespace zelcapture {

constexpr uint32_t kRejectedFlag = 0x80000000u;

// "good" for 0; otherwise the conditions the flags name, joined by ", " (unknown bits in hex).
std::string qualityWords(uint32_t flags);

}  // namespace zelcapture
