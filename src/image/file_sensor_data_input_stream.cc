// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/file_sensor_data_input_stream.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "image/sensor_data.h"
#include "image/text_reader.h"
#include "platform/regular_file.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Parses a capture text file into a SensorData by reading one stream more than once. readStream()
// clears the capture, collects the header keys, rewinds and looks for the title that tells the two
// layouts apart; the matching layout reader then fills the channel arrays, and their shapes are
// checked last. The current-layout reader searches forward from wherever the previous section left
// the stream, so sections are found only in the order it asks for them. A missing optional section
// restores the position, while missing rate or calibration data ends the read with a format error.
// open() and close() manage the FILE that read() passes to the static readStream().
constexpr size_t kLineBuffer = 4095;       // characters kept of a line while searching
constexpr size_t kHeaderValueMax = 80;     // characters kept of a header value
constexpr size_t kOldLayoutLineMax = 1364;  // characters of an older-layout row line
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kSynthesisedStampStep = 750;

// The header keys this reader uses, looked up without regard to case.
enum HeaderKey {
  kSensorName,
  kSensorConfig,
  kSensorVersion,
  kFlexTapeID,
  kFlexVersion,
  kSwipeDirection,
  kNumImageRows,
  kNumImageChannels,
  kNumRateChannels,
  kHeaderKeyCount
};
// Indexed by HeaderKey, so the order must match the enum. A name forgotten at the end would still
// compile and leave an empty view in the last slot.
constexpr std::array<std::string_view, kHeaderKeyCount> kHeaderKeyNames = {
    "SensorName", "SensorConfig",     "SensorVersion",    "FlexTapeID",      "RAVOLTEFLEXVERSION",
    "SwipeDirection", "numImageRows", "numImageChannels", "numRateChannels"};

// present tells a missing key from one with an empty value: the fallbacks below apply only to a
// missing key. "FlexTapeID=" with nothing after it therefore reads as 0, not as the caller's
// fallback.
struct Header {
  std::array<bool, kHeaderKeyCount> present{};
  std::array<std::string, kHeaderKeyCount> value;

  std::string text(HeaderKey k, const char* fallback = "") const { return present[k] ? value[k] : fallback; }
  // An integer as the INI lookup gives it: leading sign and digits, 0 when there are none.
  int64_t number(HeaderKey k, int64_t fallback) const {
    if (!present[k]) return fallback;
    const std::string& v = value[k];
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    int64_t n = 0;
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
      n = n * 10 + (v[i] - '0');
      // Tested after each digit, so n enters the multiplication at 4294967295 at most and cannot
      // overflow 64 bits. "99999999999" stops after ten digits with 9999999999.
      if (n > 0xFFFFFFFFll) break;  // held at a value no caller accepts
    }
    return negative ? -n : n;
  }
};

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Equal lengths are settled first because the loop indexes b with a's positions. The unsigned
  // char casts matter too: tolower is undefined for negative char values.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The keys of the first "[FPHEADER]" section, read from the start of the file.
Header readHeader(TextReader& in) {
  Header h;
  in.rewind();
  std::string line;
  bool inSection = false;
  while (in.readLine(line, kLineBuffer)) {
    const std::string_view t = trim(line);
    if (!t.empty() && t.front() == '[') {
      // The next title of any kind ends the header, and by then its line has been consumed. A
      // caller that wants that section has to rewind.
      if (inSection) break;
      const size_t close = t.find(']');
      inSection = close != std::string_view::npos && equalsNoCase(trim(t.substr(1, close - 1)), "FPHEADER");
      continue;
    }
    if (!inSection || t.empty() || t.front() == ';') continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(t.substr(0, eq));
    std::string_view value = trim(t.substr(eq + 1));
    // Only a matching pair of quotes is removed, and blanks inside it stay because trimming came
    // first. The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    for (int k = 0; k < kHeaderKeyCount; ++k) {
      // The first occurrence of a key wins; a repeated key later in the section is ignored.
      if (!h.present[k] && equalsNoCase(key, kHeaderKeyNames[k])) {
        h.present[k] = true;
        h.value[k] = std::string(value.substr(0, kHeaderValueMax));
      }
    }
  }
  return h;
}

// Reads lines until one contains title; false at the end of the file.
bool findSection(TextReader& in, std::string_view title) {
  std::string line;
  while (in.readLine(line, kLineBuffer))
    if (line.find(title) != std::string::npos) return true;
  return false;
}

// Searches an optional section; when it is missing, the position goes back to where the
// search started so that the sections after it are still found.
bool findOptionalSection(TextReader& in, std::string_view title) {
  // A failed search runs to the end of the file, so without this saved position one absent section
  // would hide all that follow. A successful search does not go back: sections skipped on the way
  // to the title are out of reach for later searches.
  const long start = in.tell();
  if (findSection(in, title)) return true;
  in.seek(start);
  return false;
}

void synthesiseTimeStamps(SensorData& capture) {
  TimeStamps& stamps = capture.TimeStampData();
  // The row count comes from the calibration data, so that section must already have been read.
  const uint32_t rows = capture.S0S1Data().Rows();
  stamps.Clear(true);
  stamps.SetSize(rows, 1);
  VArrayBufferLock lock(stamps);
  // Row 3 gets 2250. With the text form's limit of 12000 rows the largest stamp is 8999250, below
  // 2^24, so float holds each one exactly.
  for (uint32_t r = 0; r < rows; ++r) lock.at(r, 0) = static_cast<float>(static_cast<uint64_t>(r) * kSynthesisedStampStep);
}

int32_t readOlderLayout(TextReader& in, const Header& h, SensorData& capture, uint32_t mask) {
  const int64_t rows = h.number(kNumImageRows, 0);
  const int64_t image = h.number(kNumImageChannels, 0);
  const int64_t rate = h.number(kNumRateChannels, 0);
  // The header counts size the arrays and the values read per line, so they are checked before
  // use. numRateChannels includes the two calibration columns, which makes image + rate the full
  // number of values in a line.
  if (rows < 1 || rows > 4000 || image < 90 || rate < 17 || rate > 83 || image + rate > 292) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
              "FileSensorDataInputStream::read: older layout with %lld rows, %lld image and %lld rate channels refused",
              static_cast<long long>(rows), static_cast<long long>(image), static_cast<long long>(rate));
    return kStreamFormatError;
  }
  const uint32_t n = static_cast<uint32_t>(rows), ni = static_cast<uint32_t>(image);
  const uint32_t nr = static_cast<uint32_t>(rate) - 2;
  capture.ImageData().SetSize(n, ni);
  capture.RateDataChannel().SetSize(n, nr);
  capture.S0S1Data().SetSize(n, 2);
  capture.TimeStampData().SetSize(n, 1);
  VArrayBufferLock img(capture.ImageData()), rt(capture.RateDataChannel()), cal(capture.S0S1Data()),
      ts(capture.TimeStampData());
  std::string line;
  int32_t values[kVArrayMaxTextCols];
  // Equals image + rate from the header. With 200 image and 50 rate channels, nr is 48 and count
  // 250: values 0 and 1 are calibration, 2 to 201 image and 202 to 249 rate.
  const uint32_t count = 2 + ni + nr;
  // The mask works on the bit pattern, and the result is turned back to signed before it becomes a
  // float. With all bits set -1 stays -1; with mask 0xFFFF it becomes 65535. Calibration values
  // are stored without it.
  auto masked = [mask](int32_t v) { return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(v) & mask)); };
  // Filled in a loop of its own so that every row has a stamp even when the file ends before row
  // n.
  for (uint32_t r = 0; r < n; ++r) {
    ts.at(r, 0) = static_cast<float>(static_cast<uint64_t>(r) * kSynthesisedStampStep);
  }
  for (uint32_t r = 0; r < n; ++r) {
    bool cut = false;
    if (!in.readLine(line, kOldLayoutLineMax, &cut)) break;  // a short file ends the rows early
    // A cut line is refused even if it parses, since its last number may have lost digits and
    // still look valid.
    if (cut || !TextReader::parseValues(line, count, values)) return kStreamFormatError;
    cal.at(r, 0) = static_cast<float>(values[0]);
    cal.at(r, 1) = static_cast<float>(values[1]);
    for (uint32_t c = 0; c < ni; ++c) img.at(r, c) = masked(values[2 + c]);
    for (uint32_t c = 0; c < nr; ++c) rt.at(r, c) = masked(values[2 + ni + c]);
  }
  return kStreamOK;
}

// Expects the stream just after the "[FPIMAGEDATA]" line, where the search in readStream() stops.
// The mask applies to image and rate data only; the other arrays are read with all bits kept.
int32_t readCurrentLayout(TextReader& in, SensorData& capture, uint32_t mask, SensorData* raw) {
  int32_t result = kStreamOK;
  if (!capture.ImageData().ReadText(in, mask)) return kStreamFormatError;
  if (!findSection(in, "[FPRATEDATA]") || !capture.RateDataChannel().ReadText(in, mask)) return kStreamFormatError;
  if (!findSection(in, "[FPCALDATA]") || !capture.S0S1Data().ReadText(in, kAllOnes)) return kStreamFormatError;

  if (!findOptionalSection(in, "[FPTIMESTAMPDATA]") || !capture.TimeStampData().ReadText(in, kAllOnes))
    synthesiseTimeStamps(capture);

  // Listed in file order, as the writer puts them out; a swapped pair would make the search for
  // the second one start behind it. An absent section is accepted, a malformed one is not.
  const std::pair<std::string_view, VArray*> perRow[] = {
      {"[FPIMAGEGAINDATA]", &capture.ImageGainData()},
      {"[FPRATEGAINDATA]", &capture.RateGainData()},
      {"[FPADCOFFSETDATA]", &capture.AdcOffsetData()},
  };
  for (const auto& [title, array] : perRow)
    if (findOptionalSection(in, title) && !array->ReadText(in, kAllOnes)) return kStreamFormatError;

  if (findOptionalSection(in, "[SENSORPARAMETERS]")) {
    uint32_t count = 0, format = 0;
    if (!in.readCountPair(&count, &format) || format != 1) return kStreamFormatError;
    std::string line;
    // Runs over the file's count, not the capture's, so surplus lines are consumed as well. A
    // count larger than the lines present fails in readLine at the end of the file.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t value = 0;
      in.skipBlanks();
      // Larger values are refused here because the cast below would silently wrap them: 65536
      // would be stored as 0.
      if (!in.readLine(line, kLineBuffer) || !TextReader::parseUnsigned(line, &value) || value > 0xFFFF)
        return kStreamFormatError;
      capture.SetParameter(i, static_cast<uint16_t>(value));  // past index 121: dropped
    }
  }

  // Either title starts the anti-spoof channel; only the inline form has special lines.
  {
    // Both titles are tested in a single pass, so whichever comes first in the file decides the
    // form. Two separate searches could run past one title while looking for the other.
    const long start = in.tell();
    std::string line;
    bool found = false, inline_ = false;
    while (in.readLine(line, kLineBuffer)) {
      if (line.find("[FPANTISPOOFDATA]") != std::string::npos) {
        found = true;
        break;
      }
      if (line.find("[FPANTISPOOFINLINE]") != std::string::npos) {
        found = inline_ = true;
        break;
      }
    }
    if (!found) {
      in.seek(start);
    } else {
      // The error is kept in result and returned at the end, so the baselines and raw data are
      // still read into the capture.
      if (!capture.AntiSpoofData().ReadText(in, kAllOnes)) result = kStreamFormatError;  // reading goes on
      if (inline_ && findOptionalSection(in, "[FPANTISPOOFALT]") &&
          !capture.AntiSpoofAltData().ReadText(in, kAllOnes))
        return kStreamFormatError;
    }
  }

  // Also in file order. The opening bracket belongs to the title, which keeps "[POWERUPBASELINE]"
  // from matching inside "[AltPOWERUPBASELINE]"; the comparison is case-sensitive.
  const std::pair<std::string_view, Baseline> baselines[] = {
      {"[POWERUPBASELINE]", Baseline::PowerUp},       {"[PREPRINTBASELINE]", Baseline::PrePrint},
      {"[POSTPRINTBASELINE]", Baseline::PostPrint},   {"[DRIVEOFFBASELINE]", Baseline::DriveOff},
      {"[AltPOWERUPBASELINE]", Baseline::AltPowerUp}, {"[ALTDRIVEOFFBASELINE]", Baseline::AltDriveOff},
  };
  for (const auto& [title, which] : baselines)
    if (findOptionalSection(in, title) && !capture.BaselineData(which).ReadText(in, kAllOnes))
      return kStreamFormatError;

  // Raw rows go to the separate capture the caller supplied, which is left untouched when the
  // section is absent.
  if (raw != nullptr && findOptionalSection(in, "[RAWDATA]") && !raw->ImageData().ReadText(in, kAllOnes))
    return kStreamFormatError;
  return result;
}

}  // namespace

FileSensorDataInputStream::FileSensorDataInputStream(std::string fileName) : m_fileName(std::move(fileName)) {}

FileSensorDataInputStream::~FileSensorDataInputStream() { close(); }

int32_t FileSensorDataInputStream::open() {
  // Closing first keeps a second open() from leaking the earlier FILE. After a failed open m_file
  // is null, and read() then reports kStreamFailed.
  close();
  // Only regular files: a FIFO would block the open, a device could feed lines for ever.
  m_file = platform::openRegularFile(m_fileName);
  if (m_file == nullptr) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false, "FileSensorDataInputStream::open(%s) failed",
              m_fileName.c_str());
    return kStreamFailed;
  }
  return kStreamOK;
}

int32_t FileSensorDataInputStream::close() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    // Clearing the pointer makes a repeated close(), such as the destructor's after an explicit
    // one, do nothing.
    m_file = nullptr;
  }
  return kStreamOK;
}

int32_t FileSensorDataInputStream::read(SensorData& capture, uint32_t mask, SensorData* raw) {
  return readStream(m_file, capture, mask, raw);
}

int32_t FileSensorDataInputStream::readStream(std::FILE* stream, SensorData& capture, uint32_t mask,
                                              SensorData* raw) {
  // Comes before the null test, so the capture is emptied even when there is no stream to read.
  capture.Reset();
  if (stream == nullptr) return kStreamFailed;
  TextReader in(stream);

  const Header h = readHeader(in);
  // SensorName stands for the whole sensor description: without it the other sensor keys are
  // ignored and the defaults below are used. The older layout's row and channel counts are still
  // taken from the header.
  if (h.present[kSensorName]) {
    capture.SensorName() = h.text(kSensorName);
    capture.SensorConfig() = h.text(kSensorConfig);
    capture.SensorVersion() = h.text(kSensorVersion);
    capture.SetFlexTapeID(static_cast<uint16_t>(h.number(kFlexTapeID, 4)));
    if (capture.GetFlexTapeID() == kRavolteFlexTapeID) {
      std::string version = h.text(kFlexVersion, "4");
      // A key that is present but empty returns its empty value instead of the fallback, so the
      // default is applied again.
      if (version.empty()) version = "4";
      capture.SetFlexVersionFromText(version.c_str());
    } else {
      capture.SetFlexVersion(0);
    }
    const int64_t direction = h.number(kSwipeDirection, 0);
    // Anything outside 0 to 2, such as -1 or 7, is stored as 0 instead of failing the read.
    capture.SetSwipeDirection(direction >= 0 && direction <= 2 ? static_cast<uint32_t>(direction) : 0);
  } else {
    capture.SensorName() = "HX41-C";
    capture.SensorConfig().clear();
    capture.SensorVersion().clear();
    capture.SetFlexTapeID(4);
  }

  // readHeader() may already have consumed the data title, as it stops on the first title after
  // the header.
  in.rewind();
  bool older = false;
  {
    std::string line;
    while (in.readLine(line, kLineBuffer)) {
      if (line.find("[FPIMAGEDATA]") != std::string::npos) break;
      if (line.find("[FPDATA]") != std::string::npos) {
        older = true;
        break;
      }
    }
  }
  int32_t result = older ? readOlderLayout(in, h, capture, mask) : readCurrentLayout(in, capture, mask, raw);
  std::string why;
  // Applies to both layouts, and only when reading succeeded. On a mismatch the capture keeps its
  // data and only the status changes.
  if (result == kStreamOK && !capture.CheckShapes(&why)) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false, "FileSensorDataInputStream::read: %s", why.c_str());
    result = kStreamFormatError;
  }
  return result;
}

}  // namespace zel
