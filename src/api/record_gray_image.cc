// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/record_gray_image.h"

namespace zel {

GrayScaleImage grayImageOfRecord(const ZELQUARNE_FINGERPRINT* record, bool invert, bool biased,
                                 int32_t subtract) {
  // During a scan the pointer is the library's capture, and a raw result starts with its table
  // of sizes: neither is rows x columns of pixels.
  if (record == nullptr || record->pFingerprintData == nullptr ||
      record->dataType != ZELQUARNE_DATATYPE_GRAY || record->rows > INT32_MAX ||
      record->columns > INT32_MAX)
    return GrayScaleImage();
  return GrayScaleImage(static_cast<const uint8_t*>(record->pFingerprintData),
                        static_cast<int32_t>(record->rows), static_cast<int32_t>(record->columns),
                        invert, biased, subtract);
}

}  // namespace zel
