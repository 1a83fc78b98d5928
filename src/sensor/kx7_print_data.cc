// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7: the hand-over of the raw lines in the print buffer to the line parser
// (sensor/raw_line_parser.h), and the single scan line of GetScanLine.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/sensor_data.h"
#include "image/sensor_parameters.h"
#include "sensor/kx7.h"
#include "sensor/line_unpacker.h"
#include "sensor/raw_line_parser.h"
#include "sensor/raw_scan_line.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

constexpr uint32_t kSeErr = VTRACE_ERROR | VTRACE_SENSOR;

}  // namespace

int32_t Kx7::processPrintData(SensorData* data, uint32_t length) {
  // The bits per sample first: reading them may ask the sensor, which is not done under the
  // buffer lock.
  uint16_t bits = 0;
  const bool haveBits = getSavedParameter(kParamBitsPerImageSample, &bits);

  RawLineSensor sensor;
  const auto parameters = cachedParameters();
  std::copy(parameters.begin(), parameters.end(), sensor.parameters.begin());
  sensor.imageMirrored = m_imageMirrored.load();
  sensor.polarityReversed = m_polarityReversed.load();
  sensor.dataEncryption = m_dataEncryption.load();
  // The sensor scrambles with the encryption value the read sent it.
  sensor.scramblingWord = cachedParameter(kParamEncryptionValue);
  sensor.testPattern = m_testPattern.load() != 0;
  sensor.name = getName();
  sensor.flexTapeID = getFlexTapeID();
  sensor.flexVersion = getFlexVersion();
  sensor.sensorInfoWord = getSensorInfoWord();

  std::lock_guard lock(m_bufferLock);
  const bool packed = m_packedLineLength != 0 && !m_packedBuffer.isNull();
  rawBuffer& raw = packed ? m_packedBuffer : m_printBuffer;
  // The raw bytes as they came, for a caller that asked for them (setAuxiliaryData): a
  // std::vector<uint8_t>* for the copy, a uint32_t* for its length and one for the line limit.
  if (m_auxiliary[0] != nullptr && m_auxiliary[1] != nullptr && m_auxiliary[2] != nullptr && data != nullptr &&
      !raw.isNull() && length <= raw.length()) {
    const uint8_t* bytes = raw.get(false);
    static_cast<std::vector<uint8_t>*>(m_auxiliary[0])->assign(bytes, bytes + length);
    *static_cast<uint32_t*>(m_auxiliary[1]) = length;
    *static_cast<uint32_t*>(m_auxiliary[2]) = m_scanMaxLines.load();
  }
  if (!haveBits) {
    ZEL_TRACE(kSeErr, false, "processPrintData:: getSavedParameter( sensorBitsPerImageSample ) failed");
    return 108;
  }

  PrintData in;
  in.buffer = m_printBuffer.get(false);
  in.bufferLength = m_printBuffer.length();
  in.length = length;
  in.maxScanLines = m_scanMaxLines.load();
  if (packed) {
    in.packed = m_packedBuffer.get(false);
    in.packedBufferLength = m_packedBuffer.length();
    in.packedLineLength = m_packedLineLength;
    in.bitsPerSample = bits;
  }
  const int32_t status = zel::processPrintData(sensor, in, data, m_parseLog);
  if (packed) {
    m_packedBuffer.remove();
    m_packedLineLength = 0;
  }
  m_dataLength = status == 103 ? in.parsedLength : 0;
  return status;
}

std::unique_ptr<ScanLine> Kx7::GetScanLine(uint32_t b) {
  UseScope use(*this);
  if (!use.open()) return nullptr;
  if (isCalibrating()) {
    ZEL_TRACE(VTRACE_SENSOR, true, "kx7GetScanLine:: still calibrating");
    return nullptr;
  }
  uint32_t readLength = 0;
  const int32_t status = getRawFingerprintData(1, ScanArgs{false, b, 1, 1, 0}, &readLength);
  std::unique_ptr<ScanLine> line;
  if (status == 103 && readLength > 0) {
    uint16_t bits = 8;
    const bool haveBits = getSavedParameter(kParamBitsPerImageSample, &bits);
    std::lock_guard lock(m_bufferLock);
    if (haveBits && isPackedSampleWidth(bits) && m_packedLineLength != 0 && !m_packedBuffer.isNull()) {
      uint8_t unpacked[kRawLineBytes];
      const uint32_t got = std::min(readLength, m_packedBuffer.length());
      if (unpackLines(m_packedBuffer.get(false), got, m_packedLineLength, cachedParameter(kParamImageLast), bits,
                      unpacked, sizeof unpacked) == 1)
        line = scanLineFromRawLine(unpacked);
      m_packedBuffer.remove();
      m_packedLineLength = 0;
    } else if (haveBits && !isPackedSampleWidth(bits) && readLength >= kRawLineBytes &&
               m_printBuffer.length() >= kRawLineBytes) {
      line = scanLineFromRawLine(m_printBuffer.get(false));
    }
  }
  cleanPrintBuffer(true);
  ZEL_TRACE(VTRACE_BULKREAD, true, "kx7::GetScanLine - line %p, channels=%lu", static_cast<void*>(line.get()),
            static_cast<unsigned long>(line ? line->numChannels() : 0));
  return line;
}

}  // namespace zel
