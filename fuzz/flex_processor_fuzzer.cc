// SPDX-License-Identifier: LGPL-2.1-or-later
// Any capture of the flex construction, of any shape, given to the flex processor gives a
// status, and an accepted one an image of the processor's size: never a crash, a hang or a read outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "flex_capture_bytes.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/sensor_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zel::SensorData sd;
  if (!zel::fuzz::expandFlexCapture(data, size, &sd)) return 0;
  zel::Ravolte_ImageProcessor processor;
  const int32_t result = processor.Process(sd);
  if (result != 0 && result != -1) std::abort();
  // An accepted capture carries the rebuilt image: at most 400 rows of at most 400 columns.
  if (result == 0 && (sd.ImageData().Cols() > 400 || sd.ImageData().Rows() > 400)) std::abort();
  return 0;
}
