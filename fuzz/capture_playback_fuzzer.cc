// SPDX-License-Identifier: LGPL-2.1-or-later
// A played-back capture file goes the way of a software sensor's capture: read, processed by
// the engine (flex or infrared rate, after the file's flex tape), and cut to the finger's rows
// as the capture export does. Any bytes give a status: never a crash, a hang or a read outside
// a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/file_sensor_data_input_stream.h"
#include "image/gray_scale_image.h"
#include "image/image.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return 0;
  zel::SensorData capture;
  const int32_t read = zel::FileSensorDataInputStream::readStream(file, capture, 0xFFFFFFFFu, nullptr);
  std::fclose(file);
  if (read != 0) return 0;
  const int32_t result = zel::theImageProcessingEngine().GetProcessedSensorData(capture);
  if (result != 0 && result != -1) std::abort();
  zel::Image& image = capture.ImageData();
  zel::Image partial;
  if (!image.IsEmpty() && image.GetMinFingerRow() <= image.GetMaxFingerRow() &&
      image.GetMinFingerRow() < image.Rows())
    partial.CopyRegion(image, image.GetMinFingerRow(), image.GetMaxFingerRow(), 0, image.Cols() - 1);
  const zel::GrayScaleImage gray(partial, 0);  // the conversion the export makes next
  return 0;
}
