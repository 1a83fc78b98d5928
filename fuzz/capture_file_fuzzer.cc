// SPDX-License-Identifier: LGPL-2.1-or-later
// Any bytes given to the raw capture file reader give a status: never a crash, a hang or
// unbounded memory. The channel shapes of an accepted file are checked as well, since
// processors index the buffers of an accepted capture directly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/sensor_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return 0;
  zel::SensorData capture, raw;
  const int32_t result = zel::FileSensorDataInputStream::readStream(file, capture, 0xFFFFFFFFu, &raw);
  std::fclose(file);
  if (result != 0 && result != 2) std::abort();
  if (result == 0 && !capture.CheckShapes()) std::abort();
  if (result == 0) {
    std::vector<uint32_t> times;
    capture.GetRowTimes(times);
    capture.TraceTimeStampGaps();
  }
  return 0;
}
