// SPDX-License-Identifier: LGPL-2.1-or-later
// Undoes the scrambling of a raw line stream from a sensor with data encryption on.
//
// The stream is taken as 16-bit little-endian words (an odd last byte is left alone) in
// blocks of eight. The key starts as b | (b << 7), b the exclusive-or of the four bytes of
// the scrambling word; each block is descrambled with the current key by a fixed
// exclusive-or network (every plain word is the key and two to five of the block's scrambled
// or already plain words), then the key for the next block is made of four of this block's
// scrambled words by shifts and exclusive-ors. Words after the last whole block are combined
// with the key reached there. The scrambling word is the encryption value the host sends
// with the bulk read (parameter 65), so both ends know it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Descrambles length bytes in place.
void descrambleStream(uint8_t* bytes, size_t length, uint32_t scramblingWord);

}  // namespace zel
