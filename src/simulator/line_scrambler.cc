// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/line_scrambler.h"

namespace zel::sim {

namespace {

uint16_t load(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void store(uint8_t* p, uint16_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
}

}  // namespace

void scrambleStream(uint8_t* bytes, size_t length, uint32_t scramblingWord) {
  if (bytes == nullptr) return;
  const uint32_t b = (scramblingWord ^ (scramblingWord >> 8) ^ (scramblingWord >> 16) ^ (scramblingWord >> 24)) & 0xFFu;
  uint16_t key = static_cast<uint16_t>(b | (b << 7));
  const size_t words = length / 2;
  size_t w = 0;
  for (; w + 8 <= words; w += 8) {
    uint8_t* block = bytes + 2 * w;
    uint16_t d[8];
    for (int i = 0; i < 8; ++i) d[i] = load(block + 2 * i);
    // The host's network solved for the scrambled words, from the last to the first: each
    // scrambled word only needs later scrambled words and the plain words.
    uint16_t s[8];
    s[7] = d[7] ^ key ^ d[5] ^ d[6];
    s[6] = d[6] ^ key ^ d[3] ^ d[5];
    s[5] = d[5] ^ key ^ s[6] ^ d[2] ^ d[4];
    s[4] = d[4] ^ key ^ d[1] ^ d[3];
    s[3] = d[3] ^ key ^ s[4] ^ d[0] ^ d[2];
    s[2] = d[2] ^ key ^ d[0] ^ d[1];
    s[1] = d[1] ^ key ^ s[5] ^ s[7];
    s[0] = d[0] ^ key ^ s[3] ^ s[6];
    for (int i = 0; i < 8; ++i) store(block + 2 * i, s[i]);
    key = static_cast<uint16_t>((s[1] << 3) ^ (s[2] >> 5) ^ (s[4] << 9) ^ (s[6] >> 2));
  }
  for (; w < words; ++w) store(bytes + 2 * w, load(bytes + 2 * w) ^ key);
}

}  // namespace zel::sim
