// SPDX-License-Identifier: LGPL-2.1-or-later
// Any bytes given to the raw line parser, with any of the sensor's line options and any
// channel parameters, give a status: never a read or write outside the buffers (the stream
// sits in a heap block of exactly its size), and an accepted parse has consistent channels.
//
// Input: byte 0 option bits (1 mirrored, 2 reversed polarity, 4 test pattern, 8 scrambled,
// 16 packed, 32 own channel parameters), byte 1 the line limit (0 = all), byte 2 the bits
// per packed sample (index into 1, 2, 4, 3), byte 3 the scrambling word, byte 4 the print
// buffer's lines short of the packed data (packed only); with option 32, ten u16 values for
// p10, p11, p12, p13, p29, p30, p32, p33, p47, p48; then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "image/sensor_parameters.h"
#include "sensor/raw_line_parser.h"
#include "sensor/rate_finger_position.h"
#include "simulator/sensor_geometry.h"

namespace {

bool consistent(const zel::SensorData& sd, uint32_t rows, uint32_t special) {
  const zel::VArray* perRow[] = {&sd.ImageData(), &sd.RateDataChannel(), &sd.S0S1Data(), &sd.ImageGainData(),
                                 &sd.RateGainData(), &sd.TimeStampData(), &sd.AntiSpoofData()};
  for (const zel::VArray* a : perRow)
    if (a->Rows() != rows) return false;
  return sd.AntiSpoofAltData().Rows() == special && sd.ImageRows() == rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t options = data[0];
  const uint32_t maxScanLines = data[1];
  static const uint32_t kBits[] = {1, 2, 4, 3};
  const uint32_t bits = kBits[data[2] & 3];
  const uint32_t word = data[3];
  const uint32_t short_ = data[4] & 3;
  size_t at = 5;
  zel::sim::SensorGeometry g = zel::sim::kx7Geometry(4);
  if (options & 32) {
    static const uint32_t ids[] = {10, 11, 12, 13, 29, 30, 32, 33, 47, 48};
    if (size < at + 20) return 0;
    for (uint32_t id : ids) {
      g.parameters[id] = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
      at += 2;
    }
  }
  zel::RawLineSensor sensor;
  sensor.parameters = g.parameters;
  sensor.imageMirrored = options & 1;
  sensor.polarityReversed = options & 2;
  sensor.testPattern = options & 4;
  sensor.dataEncryption = options & 8;
  sensor.scramblingWord = word;

  std::vector<uint8_t> stream(data + at, data + size);
  zel::PrintData in;
  in.maxScanLines = maxScanLines;
  std::vector<uint8_t> buffer;
  if (options & 16) {
    const uint32_t last = g.parameters[zel::param::kImageLast];
    const uint32_t lineLength =
        zel::isPackedSampleWidth(bits) && last <= zel::kRawLastChannel ? zel::packedLineLength(last, bits) : 64;
    const size_t lines = stream.size() / lineLength;
    buffer.resize((lines > short_ ? lines - short_ : 0) * zel::kRawLineBytes + 1);
    in.packed = stream.data();
    in.packedBufferLength = static_cast<uint32_t>(stream.size());
    in.packedLineLength = lineLength;
    in.bitsPerSample = bits;
    in.buffer = buffer.data();
    in.bufferLength = static_cast<uint32_t>(buffer.size());
  } else {
    stream.push_back(0);  // never an empty block: data() of an empty vector may be null
    stream.pop_back();
    in.buffer = stream.data();
    in.bufferLength = static_cast<uint32_t>(stream.size());
  }
  in.length = in.packed ? in.packedBufferLength : in.bufferLength;

  zel::SensorData sd;
  std::string log;
  const int32_t status = zel::processPrintData(sensor, in, &sd, &log);
  if (status != 103 && status != 109 && status != 112) std::abort();
  if (status == 103) {
    if (!consistent(sd, in.rows, in.specialLines)) std::abort();
    if (in.parsedLength > in.bufferLength) std::abort();
    if (maxScanLines != 0 && in.rows > maxScanLines) std::abort();
  }
  // The rate-byte finger position over the first bytes of the stream, twice for the
  // hysteresis.
  zel::RateFingerPosition finder;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - at, 83));
  finder.compute(data + at, n, g.parameters.data());
  finder.compute(data + at, n, g.parameters.data());
  return 0;
}
