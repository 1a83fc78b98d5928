// SPDX-License-Identifier: LGPL-2.1-or-later
// The scan line a sensor hands out for one raw line (GetScanLine).
#pragma once

#include <cstdint>
#include <memory>

namespace zel {

class ScanLine;

// 288 channels, byte i = channel byte i of the 292-byte raw line + 128 (modulo 256). Null
// when line is null.
std::unique_ptr<ScanLine> scanLineFromRawLine(const uint8_t* line);

}  // namespace zel
