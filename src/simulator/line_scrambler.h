// SPDX-License-Identifier: LGPL-2.1-or-later
// The sensor side of the scrambled raw line stream: what a sensor does to its lines when
// data encryption is on. The host undoes it (sensor/line_descrambler.h); the two are each
// other's inverse for any scrambling word.
//
// The stream is taken as 16-bit little-endian words (an odd last byte is left alone), in
// blocks of eight, each block scrambled with the current key; the key starts as
// b | (b << 7), b the exclusive-or of the word's four bytes, and moves on after every block
// with four of that block's scrambled words. Words after the last whole block are combined
// with the key reached there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::sim {

// Scrambles length bytes in place.
void scrambleStream(uint8_t* bytes, size_t length, uint32_t scramblingWord);

}  // namespace zel::sim
