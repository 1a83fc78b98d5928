// SPDX-License-Identifier: LGPL-2.1-or-later
// The grey image of a caller's fingerprint record, as the library's image type.
#pragma once

#include <cstdint>

#include "image/gray_scale_image.h"
#include "zelQUARNE_Sensor.h"

namespace zel {

// The record's rows x columns bytes, transformed as GrayScaleImage's byte constructor does.
// Only a delivered grey record (dataType 1) holds plain image bytes: an absent record, absent
// data or any other record gives an empty image.
GrayScaleImage grayImageOfRecord(const ZELQUARNE_FINGERPRINT* record, bool invert, bool biased,
                                 int32_t subtract);

}  // namespace zel
