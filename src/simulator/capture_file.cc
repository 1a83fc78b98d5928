// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/capture_file.h"

#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"

namespace zel::sim {

// Writes a capture to a new file stream, with separate reasons for a failed open and a failed
// write; the stream is closed before the write's result is tested, and error may be null.
bool writeCaptureFile(const SensorData& sd, const std::string& path, std::string* error) {
  FileSensorDataOutputStream stream(path);
  if (stream.open() != kStreamOK) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  const int32_t written = stream.write(sd);
  stream.close();
  if (written != kStreamOK) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zel::sim
