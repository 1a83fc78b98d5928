// SPDX-License-Identifier: LGPL-2.1-or-later
// Unpacks the packed raw lines of a sensor that sends fewer than 8 bits per image sample.
//
// A packed line is the 4-byte line head, the samples of channels 0 .. p11 packed 8 / bits
// to a byte, least significant bits first, and, at the end of the packed line, the
// 287 - p11 channels after p11 as bytes. A sample s of b bits unpacks to (s << (8 - b)) with
// the lower bits a zero followed by ones (1 bit: 0x3F or 0xBF; 2 bits: s * 64 + 0x1F;
// 4 bits: s * 16 + 0x07).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Unpacks whole packed lines of `packed` into 292-byte lines of `out`, at most
// outCapacity / 292 of them; returns the lines written. 0 lines (and nothing written) when
// bits is not 1, 2 or 4, lastImageChannel is above 287, or packedLineLength cannot hold the
// head, the samples and the trailing channels. REQUIRES: packed and out do not overlap.
uint32_t unpackLines(const uint8_t* packed, size_t packedLength, uint32_t packedLineLength,
                     uint32_t lastImageChannel, uint32_t bits, uint8_t* out, size_t outCapacity);

}  // namespace zel
