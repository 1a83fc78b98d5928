// SPDX-License-Identifier: LGPL-2.1-or-later
// The stand-in picture for a record that holds no fingerprint: a stylised fingertip with a
// loop of ridges, 120 x 171 pixels, 8-bit grey, drawn by code at first use.
#pragma once

#include <cstdint>

namespace zel {

constexpr uint32_t kStockBitmapColumns = 120;
constexpr uint32_t kStockBitmapRows = 171;

// kStockBitmapRows x kStockBitmapColumns grey bytes, top line of the picture first.
const uint8_t* stockPicture();

}  // namespace zel
