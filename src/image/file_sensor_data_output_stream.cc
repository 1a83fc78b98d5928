// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/file_sensor_data_output_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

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

// A literal 0 selects this overload, because an integer conversion ranks above building a string
// from a null pointer constant.
void appendKey(std::string& out, const char* key, uint64_t value) {
  out += key;
  out += '=';
  appendDecimal(out, static_cast<int64_t>(value));
  out += '\n';
}

}  // namespace

FileSensorDataOutputStream::FileSensorDataOutputStream(std::string fileName) : m_fileName(std::move(fileName)) {}

FileSensorDataOutputStream::~FileSensorDataOutputStream() { close(); }

// setvbuf must come before any other operation on the stream, so buffering is switched off here,
// directly after creation.
int32_t FileSensorDataOutputStream::open() {
  close();
  std::string why;
  m_file = createPrivateFile(m_fileName, &why);
  if (m_file == nullptr) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false, "FileSensorDataOutputStream::open(%s): %s",
              m_fileName.c_str(), why.c_str());
    return kStreamFailed;
  }
  // The text goes out in our own large blocks: the stream's buffer would only copy it again.
  std::setvbuf(m_file, nullptr, _IONBF, 0);
  return kStreamOK;
}

// Does not write out bytes still held in m_block. write() flushes them itself before it reports
// success.
int32_t FileSensorDataOutputStream::close() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  return kStreamOK;
}

// Writes straight to the file, past m_block. The order in the file still holds because write()
// leaves the block empty when it succeeds. A short write counts as failure.
bool FileSensorDataOutputStream::put(const std::string& text) {
  return m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) == text.size();
}

bool FileSensorDataOutputStream::flushBlock() {
  // With nothing pending fwrite is skipped, which also covers the first call, when no block exists
  // yet. m_file is not tested here; write() does that before it puts any text.
  const bool ok = m_used == 0 || std::fwrite(m_block.get(), 1, m_used, m_file) == m_used;
  // Reset even after a failure, so the unwritten bytes are dropped and not sent again by a later
  // flush.
  m_used = 0;
  return ok;
}

// On success at least bytes characters are free behind m_used. The pending text is flushed before
// a larger block replaces the old one, so nothing has to be copied over. A request of 300 bytes
// allocates 1048576, one of 1500000 allocates just that, and the capacity never shrinks.
bool FileSensorDataOutputStream::makeRoom(size_t bytes) {
  if (m_used + bytes <= m_capacity) return true;
  if (!flushBlock()) return false;
  if (bytes > m_capacity || !m_block) {
    m_capacity = std::max(bytes, kBlockBytes);
    m_block = std::make_unique_for_overwrite<char[]>(m_capacity);
  }
  return true;
}

bool FileSensorDataOutputStream::putText(std::string_view text) {
  // An empty text would pass makeRoom() without a block being allocated, leaving memcpy a null
  // destination.
  if (text.empty()) return true;
  if (!makeRoom(text.size())) return false;
  std::memcpy(m_block.get() + m_used, text.data(), text.size());
  m_used += text.size();
  return true;
}

// Writes the title, the array's own head and then the rows, formatted directly into the block. An
// array without rows still gets its title and head.
bool FileSensorDataOutputStream::putSection(const char* title, const VArray& array) {
  std::string head = title;
  head += '\n';
  array.AppendTextHead(head);
  if (!putText(head)) return false;
  const size_t rowRoom = array.TextRowRoom();
  for (uint32_t r = 0; r < array.Rows();) {
    if (!makeRoom(rowRoom)) return false;
    // TextRowRoom() is taken as the upper bound for one row's text. With 1000000 bytes free and a
    // room of 2000, up to 500 rows are formatted in one call. makeRoom() has ensured space for at
    // least one row, so r always advances.
    const auto rows = static_cast<uint32_t>(std::min<size_t>((m_capacity - m_used) / rowRoom, array.Rows() - r));
    // The returned pointer marks the real end of the text. Rows shorter than their room leave
    // space that the next round can use.
    m_used = static_cast<size_t>(array.PutTextRows(m_block.get() + m_used, r, rows) - m_block.get());
    r += rows;
  }
  return true;
}

int32_t FileSensorDataOutputStream::write(const SensorData& capture) {
  if (m_file == nullptr) return kStreamFailed;
  // Drops whatever a failed earlier write left pending; the allocated block itself is reused.
  m_used = 0;
  std::string text;
  text += "[FPHEADER]\n";
  appendKey(text, "Version", 3);
  appendKey(text, "SensorName", oneLine(capture.SensorName()));
  appendKey(text, "SensorConfig", oneLine(capture.SensorConfig()));
  appendKey(text, "SensorVersion", oneLine(capture.SensorVersion()));
  appendKey(text, "FlexTapeID", capture.GetFlexTapeID());
  appendKey(text, "RAVOLTEFLEXVERSION", capture.GetFlexVersion());
  appendKey(text, "zelLAB", 0);
  appendKey(text, "SwipeDirection", capture.GetSwipeDirection());
  if (!putText(text)) return kStreamFailed;

  // The sections must keep this order, because the reader searches forward only and would miss one
  // placed before a section it has already read.
  if (!putSection("[FPIMAGEDATA]", capture.ImageData()) || !putSection("[FPRATEDATA]", capture.RateDataChannel()) ||
      !putSection("[FPCALDATA]", capture.S0S1Data()) || !putSection("[FPTIMESTAMPDATA]", capture.TimeStampData()) ||
      !putSection("[FPIMAGEGAINDATA]", capture.ImageGainData()) ||
      !putSection("[FPRATEGAINDATA]", capture.RateGainData()) ||
      !putSection("[FPADCOFFSETDATA]", capture.AdcOffsetData()))
    return kStreamFailed;

  text.clear();
  text += "[SENSORPARAMETERS]\n";
  // This count must equal the number of values written below. With fewer lines the reader would
  // take the next title for a value and refuse the file. The 1 after the comma is the only format
  // it accepts.
  appendDecimal(text, kSensorParameterCount);
  text += ",1\n";
  for (uint16_t value : capture.Parameters()) {
    appendDecimal(text, value);
    text += '\n';
  }
  if (!putText(text)) return kStreamFailed;

  // The inline title is what makes the reader look for "[FPANTISPOOFALT]" afterwards, so the two
  // belong together.
  if (!putSection("[FPANTISPOOFINLINE]", capture.AntiSpoofData()) ||
      !putSection("[FPANTISPOOFALT]", capture.AntiSpoofAltData()) ||
      !putSection("[POWERUPBASELINE]", capture.BaselineData(Baseline::PowerUp)) ||
      !putSection("[PREPRINTBASELINE]", capture.BaselineData(Baseline::PrePrint)) ||
      !putSection("[POSTPRINTBASELINE]", capture.BaselineData(Baseline::PostPrint)) ||
      !putSection("[DRIVEOFFBASELINE]", capture.BaselineData(Baseline::DriveOff)) ||
      !putSection("[AltPOWERUPBASELINE]", capture.BaselineData(Baseline::AltPowerUp)) ||
      !putSection("[ALTDRIVEOFFBASELINE]", capture.BaselineData(Baseline::AltDriveOff)))
    return kStreamFailed;
  // Buffered data that cannot be written is a failed write too.
  return flushBlock() && std::fflush(m_file) == 0 ? kStreamOK : kStreamFailed;
}

// Meant to follow a successful write(), since the reader looks for "[RAWDATA]" after all other
// sections. A null bytes with length 0 is accepted and produces a section with no rows.
int32_t FileSensorDataOutputStream::writeRawData(const uint8_t* bytes, uint32_t length, uint32_t columns) {
  if (m_file == nullptr || columns == 0 || (bytes == nullptr && length != 0)) return kStreamFailed;
  if (!put("[RAWDATA]\n")) return kStreamFailed;
  // Division drops an incomplete last row: 1000 bytes in 300 columns give 3 rows, and the final
  // 100 bytes are not written.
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
    // Tested once per finished row, so memory stays near one megabyte plus a row however long the
    // data is.
    if (text.size() > (1u << 20)) {
      if (!put(text)) return kStreamFailed;
      text.clear();
    }
  }
  if (!put(text) || std::fflush(m_file) != 0) return kStreamFailed;
  return kStreamOK;
}

}  // namespace zel
