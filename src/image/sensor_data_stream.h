// SPDX-License-Identifier: LGPL-2.1-or-later
// The abstract writer and reader of captures; the raw capture file (".zel") is the one
// implementation (FileSensorDataOutputStream, FileSensorDataInputStream).
#pragma once

#include <cstdint>

namespace zel {

class SensorData;

// Results of the streams.
enum : int32_t {
  kStreamOK = 0,
  kStreamFailed = 1,       // not open, cannot be opened or created, a write failed
  kStreamFormatError = 2,  // read: the file is not a well-formed capture
};

class SensorDataOutputStream {
 public:
  virtual ~SensorDataOutputStream() = default;
  virtual int32_t open() = 0;
  virtual int32_t close() = 0;
  virtual int32_t write(const SensorData& capture) = 0;
  virtual int32_t writeRawData(const uint8_t* bytes, uint32_t length, uint32_t columns) = 0;
};

class SensorDataInputStream {
 public:
  virtual ~SensorDataInputStream() = default;
  virtual int32_t open() = 0;
  virtual int32_t close() = 0;
  // mask applies to the image and rate values; raw (may be null) receives the raw bytes.
  virtual int32_t read(SensorData& capture, uint32_t mask, SensorData* raw) = 0;
};

}  // namespace zel
