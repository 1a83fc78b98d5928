// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the parts of a 64-bit ELF program sit in its file, read from its headers: enough for
// signature tests to alter a byte the loader maps, or one it does not.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zel::test {

struct ElfLayout {
  uint64_t programHeaders = 0;   // file offset of the program header table
  uint64_t codeOffset = 0;       // file offset of the executable loadable segment
  uint64_t codeSize = 0;
  uint64_t mappedEnd = 0;        // end of the last loadable segment's file bytes
};

inline ElfLayout readElfLayout(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), {});
  // Little-endian fields; a read past the end throws (std::out_of_range) and fails the test.
  auto field = [&](uint64_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | bytes.at(at + i);
    return v;
  };
  auto u16 = [&](uint64_t at) { return static_cast<uint16_t>(field(at, 2)); };
  auto u32 = [&](uint64_t at) { return static_cast<uint32_t>(field(at, 4)); };
  auto u64 = [&](uint64_t at) { return field(at, 8); };
  ElfLayout layout;
  layout.programHeaders = u64(0x20);
  const uint16_t count = u16(0x38);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t ph = layout.programHeaders + uint64_t{i} * 56;
    if (u32(ph) != 1) continue;  // PT_LOAD
    const uint64_t offset = u64(ph + 8), size = u64(ph + 32);
    if (u32(ph + 4) & 1) {       // PF_X
      layout.codeOffset = offset;
      layout.codeSize = size;
    }
    if (offset + size > layout.mappedEnd) layout.mappedEnd = offset + size;
  }
  return layout;
}

}  // namespace zel::test
