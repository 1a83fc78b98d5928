// SPDX-License-Identifier: LGPL-2.1-or-later
// Building 8-bit grey BMP files in memory.
//
// Layout: 14-byte file header, 40-byte information header, 256-entry grey palette, then the
// pixel rows in image row order (the first image row is the bottom line of the picture), each
// padded with zero bytes to a multiple of 4. All numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

constexpr size_t kBmpFileHeaderSize = 14;
constexpr size_t kBmpInfoHeaderSize = 40;
constexpr size_t kBmpPaletteSize = 256 * 4;
constexpr size_t kBmpPixelOffset = kBmpFileHeaderSize + kBmpInfoHeaderSize + kBmpPaletteSize;  // 1078
constexpr int32_t kBmpPixelsPerMetre = 3760;

// Columns rounded up to a multiple of 4.
size_t bmpPaddedRowLength(uint32_t columns);

// Length of the whole file for rows x columns, or 0 when the picture cannot be described by the
// format (sides above INT32_MAX, or a length that does not fit the 32-bit size field). Callers
// test this before they allocate or read anything, so absurd sizes never reach an allocator.
size_t bmpFileLength(uint32_t rows, uint32_t columns);

// Writes the file header, information header and grey palette (kBmpPixelOffset bytes) for a
// picture whose bmpFileLength is fileLength.
void writeBmpHeader(uint8_t* dest, uint32_t rows, uint32_t columns, size_t fileLength);

// BMP of rows x columns bytes (row-major, first row first) copied unchanged.
// False (and bmp left empty) when bmpFileLength refuses the size.
bool buildBmpFromBytes(const uint8_t* pixels, uint32_t rows, uint32_t columns,
                       std::vector<uint8_t>* bmp);

}  // namespace zel
