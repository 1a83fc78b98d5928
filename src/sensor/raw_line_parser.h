// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw line parser: the bytes a sensor sent for one swipe, turned into the channels of a
// capture (SensorData), by the sensor's parameter table.
//
//   RawLineSensor sensor;                   // what configure read from the sensor
//   sensor.parameters = ...;  sensor.imageMirrored = p34 != 0;  sensor.polarityReversed = p35 != 0;
//   sensor.dataEncryption = p59 != 0;  sensor.scramblingWord = p65;  sensor.name = ...;
//   PrintData data{printBuffer, printBufferLength, dataLength};
//   data.maxScanLines = maxScanLines;
//   // packed samples: data.packed / packedLength / packedLineLength, unpacked into the buffer
//   int32_t status = processPrintData(sensor, data, &capture, parseLog);   // 103, 109 or 112 (below)
//   // data.parsedLength: bytes of 292-byte lines the parse covered (the buffer's data length)
//
// The stream: lines of 292 bytes, each starting with two marker bytes (0x01 or 0xFE); bytes
// between lines that do not start with two markers are skipped one at a time. A line
// 0x01 0x01 0x02 is a restart (it and everything before it are dropped); 0x01 0x01 0x03 or
// 0x04 is a special anti-spoof line, kept whole in antiSpoofAltData with bytes 2 and 3
// replaced by the stamp of the ordinary line before it plus 32 (low, high; 32 when none came
// before), then bytes 207 .. 272 zeroed in the buffer. Every other line is an ordinary line:
// one row of every channel (the parameter table's channel map, image polarity and mirror,
// ADC offset over p47/p48 divided by p60 less p74, time stamp times 16), at most
// maxScanLines lines counted (0: no limit but the data). The parse works in place: the
// buffer is descrambled, and special lines are patched, where they lie.
//
// Nothing in the stream is trusted: a line is read only when it lies wholly inside the data,
// the data never reaches past the buffer, the parameters are checked (checkLineParameters)
// before any is used as an offset, and packed lines are unpacked only into whole lines of
// the buffer. A malformed stream is still a parse (stray bytes skipped, lines over the
// limit ignored, possibly 0 rows); only a missing capture or buffer (109) or a parameter
// table that cannot be used (112) fail it, with an error line.
//
// Not thread-safe; the caller (the sensor) holds its lock around a parse.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "image/sensor_data.h"

namespace zel {

// The configured sensor, as far as parsing needs it.
struct RawLineSensor {
  std::array<uint16_t, kSensorParameterCount> parameters{};
  bool imageMirrored = false;     // parameter 34 != 0
  bool polarityReversed = false;  // parameter 35 != 0
  bool dataEncryption = false;    // parameter 59 != 0: the stream comes scrambled
  uint32_t scramblingWord = 0;    // the encryption value sent with the read (parameter 65)
  bool testPattern = false;       // the sensor sends its test pattern instead of a swipe
  std::string name;               // copied into the capture with the identity below
  uint16_t flexTapeID = 0;
  uint16_t flexVersion = 0;
  uint16_t sensorInfoWord = 0;
};

// The bytes of one parse.
struct PrintData {
  uint8_t* buffer = nullptr;  // the print buffer: 292-byte lines, parsed in place
  uint32_t bufferLength = 0;
  uint32_t length = 0;        // bytes of data in the buffer (in `packed`, when it is set)
  uint32_t maxScanLines = 0;  // lines counted at most; 0 = all
  // Packed samples: `length` bytes of packed lines of packedLineLength bytes, unpacked into
  // the buffer before parsing (only as many whole lines as the buffer holds).
  const uint8_t* packed = nullptr;
  uint32_t packedBufferLength = 0;
  uint32_t packedLineLength = 0;
  uint32_t bitsPerSample = 8;
  // Out: bytes of unpacked data the parse covered; the print buffer's data length.
  uint32_t parsedLength = 0;
  // Out: what the parse found.
  uint32_t rows = 0;
  uint32_t specialLines = 0;
};

// status::printReady (103) parsed; status::printErrorMemory (109) no capture or no buffer;
// status::configFileCorrupt (112) a parameter table the parse cannot use.
int32_t processPrintData(const RawLineSensor& sensor, PrintData& data, SensorData* capture,
                         std::string* parseLog);

}  // namespace zel

