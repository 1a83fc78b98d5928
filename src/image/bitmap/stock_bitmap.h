// The stand-in picture for a record that holds no fingerprint: a stylised fingertip with a
// loop of ridges, 120 x 171 pixels, 8-bit grey, drawn by code at first use.
#pragma once

#include <cstdint>

#include "zelQUARNE_Sensor.h"

namespace zel {

constexpr uint32_t kStockBitmapColumns = 120;
constexpr uint32_t kStockBitmapRows = 171;

// kStockBitmapRows x kStockBitmapColumns grey bytes, top line of the picture first.
const uint8_t* stockPicture();

// A new bitmap handle of the stock picture (upright on screen); the caller deletes it.
ZELBITMAP createStockBitmap();

}  // namespace zel
