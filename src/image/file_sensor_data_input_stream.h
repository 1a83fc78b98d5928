// SPDX-License-Identifier: LGPL-2.1-or-later
// FileSensorDataInputStream: reads a raw capture file (".zel") back into a capture, in the
// current layout (one titled section per channel) or the older one (a single "[FPDATA]"
// section of calibration, image and rate values per row).
//
// Whatever the file holds, the result is a status: every array is bounded by the text-form
// limits (12000 rows, 292 columns), lines by 4096 characters, and after reading the channel
// shapes are checked so that processors can work on the buffers directly.
#pragma once

#include <cstdio>
#include <string>

#include "image/sensor_data_stream.h"

namespace zel {

class FileSensorDataInputStream : public SensorDataInputStream {
 public:
  explicit FileSensorDataInputStream(std::string fileName);
  ~FileSensorDataInputStream() override;
  FileSensorDataInputStream(const FileSensorDataInputStream&) = delete;
  FileSensorDataInputStream& operator=(const FileSensorDataInputStream&) = delete;

  // Closes any open file and opens it: 0, or 1 when it cannot be opened or is not a regular
  // file (a symbolic link to one is followed).
  int32_t open() override;
  // 0.
  int32_t close() override;
  // Resets capture and reads the file into it: 0 on success, 1 when no file is open, 2 on a
  // format error (a partly read capture may remain).
  int32_t read(SensorData& capture, uint32_t mask, SensorData* raw) override;

  // The same from a stream the caller opened and keeps (read from its start).
  static int32_t readStream(std::FILE* stream, SensorData& capture, uint32_t mask, SensorData* raw);

  const std::string& fileName() const { return m_fileName; }

 private:
  std::string m_fileName;
  std::FILE* m_file = nullptr;
};

}  // namespace zel
