// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/file_sensor_data_output_stream.h"

#include <algorithm>

#include "image/private_file.h"
#include "image/sensor_data.h"
#include "image/text_reader.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Header values are single lines: a line break inside a sensor text would end the value
// and could start a section of its own.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

void appendKey(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void appendKey(std::string& out, const char* key, uint64_t value) {
  out += key;
  out += '=';
  appendDecimal(out, static_cast<int64_t>(value));
  out += '\n';
}

}  // namespace

FileSensorDataOutputStream::FileSensorDataOutputStream(std::string fileName) : m_fileName(std::move(fileName)) {}

FileSensorDataOutputStream::~FileSensorDataOutputStream() { close(); }

int32_t FileSensorDataOutputStream::open() {
  close();
  std::string why;
  m_file = createPrivateFile(m_fileName, &why);
  if (m_file == nullptr) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false, "FileSensorDataOutputStream::open(%s): %s",
              m_fileName.c_str(), why.c_str());
    return kStreamFailed;
  }
  return kStreamOK;
}

int32_t FileSensorDataOutputStream::close() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  return kStreamOK;
}

bool FileSensorDataOutputStream::put(const std::string& text) {
  return m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) == text.size();
}

int32_t FileSensorDataOutputStream::write(const SensorData& capture) {
  if (m_file == nullptr) return kStreamFailed;
  std::string text;
  text.reserve(1 << 16);
  text += "[FPHEADER]\n";
  appendKey(text, "Version", 3);
  appendKey(text, "SensorName", oneLine(capture.SensorName()));
  appendKey(text, "SensorConfig", oneLine(capture.SensorConfig()));
  appendKey(text, "SensorVersion", oneLine(capture.SensorVersion()));
  appendKey(text, "FlexTapeID", capture.GetFlexTapeID());
  appendKey(text, "RAVOLTEFLEXVERSION", capture.GetFlexVersion());
  appendKey(text, "zelLAB", 0);
  appendKey(text, "SwipeDirection", capture.GetSwipeDirection());
  if (!put(text)) return kStreamFailed;

  // A section is formatted and written in pieces of about a quarter megabyte: the text of a
  // full-size array never has to exist whole, and the pieces stay in the cache.
  auto section = [&](const char* title, const VArray& array) {
    text.clear();
    text += title;
    text += '\n';
    array.AppendTextHead(text);
    const uint32_t rowsAPiece = std::max<uint32_t>(1, (256u << 10) / (array.Cols() * 5 + 1));
    for (uint32_t r = 0; r < array.Rows(); r += rowsAPiece) {
      array.AppendTextRows(text, r, rowsAPiece);
      if (!put(text)) return false;
      text.clear();
    }
    return put(text);
  };
  if (!section("[FPIMAGEDATA]", capture.ImageData()) || !section("[FPRATEDATA]", capture.RateDataChannel()) ||
      !section("[FPCALDATA]", capture.S0S1Data()) || !section("[FPTIMESTAMPDATA]", capture.TimeStampData()) ||
      !section("[FPIMAGEGAINDATA]", capture.ImageGainData()) ||
      !section("[FPRATEGAINDATA]", capture.RateGainData()) ||
      !section("[FPADCOFFSETDATA]", capture.AdcOffsetData()))
    return kStreamFailed;

  text.clear();
  text += "[SENSORPARAMETERS]\n";
  appendDecimal(text, kSensorParameterCount);
  text += ",1\n";
  for (uint16_t value : capture.Parameters()) {
    appendDecimal(text, value);
    text += '\n';
  }
  if (!put(text)) return kStreamFailed;

  if (!section("[FPANTISPOOFINLINE]", capture.AntiSpoofData()) ||
      !section("[FPANTISPOOFALT]", capture.AntiSpoofAltData()) ||
      !section("[POWERUPBASELINE]", capture.BaselineData(Baseline::PowerUp)) ||
      !section("[PREPRINTBASELINE]", capture.BaselineData(Baseline::PrePrint)) ||
      !section("[POSTPRINTBASELINE]", capture.BaselineData(Baseline::PostPrint)) ||
      !section("[DRIVEOFFBASELINE]", capture.BaselineData(Baseline::DriveOff)) ||
      !section("[AltPOWERUPBASELINE]", capture.BaselineData(Baseline::AltPowerUp)) ||
      !section("[ALTDRIVEOFFBASELINE]", capture.BaselineData(Baseline::AltDriveOff)))
    return kStreamFailed;
  // Buffered data that cannot be written is a failed write too.
  return std::fflush(m_file) == 0 ? kStreamOK : kStreamFailed;
}

int32_t FileSensorDataOutputStream::writeRawData(const uint8_t* bytes, uint32_t length, uint32_t columns) {
  if (m_file == nullptr || columns == 0 || (bytes == nullptr && length != 0)) return kStreamFailed;
  if (!put("[RAWDATA]\n")) return kStreamFailed;
  const uint32_t rows = length / columns;
  std::string text;
  appendDecimal(text, rows);
  text += ", ";
  appendDecimal(text, columns);
  text += '\n';
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = bytes + static_cast<size_t>(r) * columns;
    for (uint32_t c = 0; c < columns; ++c) {
      if (c) text += ',';
      appendDecimal(text, row[c]);
    }
    text += '\n';
    if (text.size() > (1u << 20)) {
      if (!put(text)) return kStreamFailed;
      text.clear();
    }
  }
  if (!put(text) || std::fflush(m_file) != 0) return kStreamFailed;
  return kStreamOK;
}

}  // namespace zel
