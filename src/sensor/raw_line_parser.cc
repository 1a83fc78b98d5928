// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/raw_line_parser.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image/sensor_parameters.h"
#include "protocol/status_codes.h"
#include "sensor/centred_samples.h"
#include "sensor/line_descrambler.h"
#include "sensor/line_unpacker.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// Turns the raw line bytes of one capture into the float channels of a SensorData.
// processPrintData checks its input, unpacks packed lines into the print buffer, descrambles in
// place and then goes over the bytes twice: countLines finds the lines to keep, shape sizes the
// channels from those counts, and fillLines stores the lines. Both passes must step through the
// bytes and classify lines alike, or the rows would no longer match the counts. The print buffer
// is working space and may be changed on the way.
constexpr const char* kSource = ".\\sensor\\kx7sensor";
// Bytes of a special anti-spoof line cleared in the buffer once the line is stored.
constexpr uint32_t kAltClearFirst = 207;
// Included in the range, which makes 66 bytes; both offsets count from the start of the line, head
// included.
constexpr uint32_t kAltClearLast = 272;

// Declared separately to carry the attribute, which lets the compiler check arguments from the
// third on against the format.
void logLine(std::string* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(std::string* log, const char* format, ...) {
  if (log == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so a longer one is cut to the 255
  // characters that were written.
  if (n > 0) log->append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

inline bool isMarker(uint8_t b) { return b == kLineMarkerA || b == kLineMarkerB; }
// Needs both bytes inside length, so a single marker in the last byte does not count.
inline bool markersAt(const uint8_t* b, size_t pos, size_t length) {
  return pos + 1 < length && isMarker(b[pos]) && isMarker(b[pos + 1]);
}
// The next position from pos on that starts with two markers, or length when none does.
size_t seekMarkers(const uint8_t* b, size_t pos, size_t length) {
  while (pos + 1 < length && !(isMarker(b[pos]) && isMarker(b[pos + 1]))) ++pos;
  // The loop can stop on the last byte; giving length then lets callers test for "none" with one
  // comparison.
  return pos + 1 < length ? pos : length;
}

enum class Kind { Ordinary, Restart, AntiSpoof };
// Only a pair of 0x01 markers can open a special line. Other marker pairs, and third bytes not
// listed here, make an ordinary line, where that byte is the low half of the time stamp.
inline Kind kindOf(const uint8_t* line) {
  if (line[0] == 0x01 && line[1] == 0x01) {
    if (line[2] == kLineRestart) return Kind::Restart;
    if (line[2] == kLineAntiSpoofAlt || line[2] == kLineAntiSpoofAlt2) return Kind::AntiSpoof;
  }
  return Kind::Ordinary;
}

unsigned long long offsetOf(size_t pos) { return static_cast<unsigned long long>(pos); }

// Shapes a channel for this capture. A channel already of these columns keeps its block
// (every element the parse does not write is zeroed by the caller); its parameters start
// afresh either way.
void shape(VArray& a, uint32_t rows, uint32_t cols) {
  if (a.Cols() != cols || !a.isBufferAvailable()) a.Clear(true);
  a.SetSize(rows, cols);
  a.SetNumberRowsInImage(0);
  a.SetReservedParameter2(0);
  a.SetReservedParameter3(0);
  a.SetMaxFingerRow(0);
  a.SetMinFingerRow(0);
}

// The parameter table turned into starts, widths and switches for the storing loops. Channels are
// numbered from the first byte after the line head. adcRows says that the ADC channel gets rows,
// adcFilled that values can be computed for them.
struct Layout {
  uint32_t imageFirst, imageLast, imageCols;
  uint32_t rateFirst, rateCols;
  uint32_t calFirst, calCols;
  uint32_t imageGain, rateGain;
  uint32_t adcLow, adcHigh;
  bool adcRows, adcFilled;
  uint32_t divisor;
  int32_t bias;
};

Layout layoutOf(const uint16_t* p) {
  Layout l;
  l.imageFirst = p[param::kImageFirst];
  l.imageLast = p[param::kImageLast];
  // Ranges include both ends: 16 to 143 gives 128 columns. A last channel below the first would
  // wrap around, which is why processPrintData calls checkLineParameters before layoutOf.
  l.imageCols = l.imageLast - l.imageFirst + 1;
  l.rateFirst = p[param::kRateFirst];
  l.rateCols = p[param::kRateLast] - l.rateFirst + 1;
  l.calFirst = p[param::kCalFirst];
  l.calCols = p[param::kCalLast] - l.calFirst + 1;
  l.imageGain = p[param::kImageGainChannel];
  l.rateGain = p[param::kRateGainChannel];
  l.adcLow = p[param::kAdcOffsetLow];
  l.adcHigh = p[param::kAdcOffsetHigh];
  l.divisor = p[param::kOffsetDivisor];
  l.bias = p[param::kAdcOffsetBias];
  l.adcRows = l.adcLow != kNoChannel;
  // The divisor test is what keeps storeLine from dividing by zero.
  l.adcFilled = l.adcRows && l.adcHigh != kNoChannel && l.divisor != 0;
  return l;
}

// What the counting pass found: the lines from `start` up to `end` are the capture's.
struct Count {
  // start is moved past each restart line, and end lies after the last whole line examined, so a
  // cut-off line at the end of the data is left out.
  size_t start = 0;
  size_t end = 0;
  uint32_t rows = 0;
  uint32_t special = 0;
};

// The lines from the last restart on, up to the line limit (0: none).
Count countLines(const uint8_t* b, size_t length, size_t start, uint32_t maxScanLines, std::string* log) {
  Count c;
  // An empty range to begin with, so data without a whole line yields 0 rows.
  c.start = c.end = start;
  uint32_t total = 0;
  size_t pos = start;
  while (pos + kRawLineBytes <= length) {
    if (!markersAt(b, pos, length)) {
      const size_t from = pos;
      // Without further markers pos becomes length, which ends the loop.
      pos = seekMarkers(b, pos, length);
      if (pos < length)
        logLine(log, "2:skipped data at offset 0x%08llx len %lu\r\n", offsetOf(from), static_cast<unsigned long>(pos - from));
      continue;
    }
    const Kind kind = kindOf(b + pos);
    pos += kRawLineBytes;
    c.end = pos;
    if (kind == Kind::Restart) {
      logLine(log, "sensorLstatRestart at offset 0x%08llx\r\n", offsetOf(pos - kRawLineBytes));
      // A restart voids the lines before it, so the line limit is counted afresh too. For
      // ordinary, ordinary, restart, ordinary, special, ordinary the result is 2 rows and 1
      // special line.
      total = c.special = 0;
      c.start = pos;
      continue;
    }
    ++total;
    if (kind == Kind::AntiSpoof) {
      // A special line raises total but does not end the pass itself. With limit 3 and the lines
      // ordinary, ordinary, special, ordinary, the pass stops at the fourth line with total 4 and
      // 3 rows.
      ++c.special;
    } else if (maxScanLines != 0 && total >= maxScanLines) {
      // At or past the limit (special lines count too, so >=): this line is the last.
      logLine(log, "overrun of lines at offset 0x%08llx\r\n", offsetOf(pos - kRawLineBytes));
      break;
    }
  }
  c.rows = total - c.special;
  return c;
}

// Where the filling pass writes: the locked blocks of the capture's channels.
struct Channels {
  // These pointers are good only while the locks taken in processPrintData live. Row r of a
  // channel starts at r times its column count.
  float* image;
  float* rate;
  float* cal;
  float* imageGain;
  float* rateGain;
  float* stamps;
  float* adc;
  float* spoof;
  // Takes special lines whole, one float per raw byte with the head included, whereas spoof takes
  // a few readings from each ordinary line.
  float* alt;
};

// One ordinary line into row r. kSign is the image polarity (+1 or -1).
template <int32_t kSign>
void storeLine(const uint8_t* line, uint32_t r, const Layout& l, SampleRun imageRun, SampleRun rateRun,
               const Channels& out) {
  const uint8_t* ch = line + kRawLineHeadBytes;
  // The stamp is little-endian and scaled by 16: bytes 0x34 0x12 give 4660 * 16 = 74560.
  out.stamps[r] = static_cast<float>(static_cast<uint32_t>(line[2] | (line[3] << 8)) * 16u);
  imageRun(ch + l.imageFirst, l.imageCols, out.image + static_cast<size_t>(r) * l.imageCols);
  rateRun(ch + l.rateFirst, l.rateCols, out.rate + static_cast<size_t>(r) * l.rateCols);
  float* cal = out.cal + static_cast<size_t>(r) * l.calCols;
  // Centred on 128, with the sign following the polarity: 130 gives 2, or -2 when reversed.
  for (uint32_t j = 0; j < l.calCols; ++j) cal[j] = static_cast<float>((ch[l.calFirst + j] - 128) * kSign);
  float* spoof = out.spoof + static_cast<size_t>(r) * kAntiSpoofReadings;
  for (uint32_t j = 0; j < kAntiSpoofReadings; ++j)
    spoof[j] = static_cast<float>((ch[kAntiSpoofFirstChannel + j] - 128) * kSign);
  // Gains are stored as raw bytes, neither centred nor reversed.
  out.imageGain[r] = static_cast<float>(ch[l.imageGain]);
  out.rateGain[r] = static_cast<float>(ch[l.rateGain]);
  // Integer division drops the remainder: high 1, low 44 and divisor 8 give 300 / 8 = 37. The bias
  // is taken off later, in processPrintData.
  if (l.adcFilled) out.adc[r] = static_cast<float>((ch[l.adcHigh] * 256u + ch[l.adcLow]) / l.divisor);
}

// The test pattern's line into row r: every channel byte, less 128, as calibration data.
void storePatternLine(const uint8_t* line, uint32_t r, const Channels& out) {
  const uint8_t* ch = line + kRawLineHeadBytes;
  out.stamps[r] = static_cast<float>(static_cast<uint32_t>(line[2] | (line[3] << 8)) * 16u);
  // Relies on processPrintData having sized this channel to kRawLineChannels columns for the test
  // pattern, instead of calCols.
  float* cal = out.cal + static_cast<size_t>(r) * kRawLineChannels;
  for (uint32_t i = 0; i < kRawLineChannels; ++i) cal[i] = static_cast<float>(ch[i] - 128);
}

// A special line into row k of the special lines, with the stamp of the last ordinary line
// (+ 32, low byte then high byte) in place of its own; then partly cleared in the buffer.
void storeSpecialLine(uint8_t* line, uint32_t k, uint32_t lastStamp, const Channels& out) {
  // Only the low 16 bits are kept, so 0xFFF0 wraps to 0x0010. A special line before any ordinary
  // one gets stamp 32.
  const uint32_t f = lastStamp + 32u;
  line[2] = static_cast<uint8_t>(f & 0xFF);
  line[3] = static_cast<uint8_t>((f >> 8) & 0xFF);
  float* row = out.alt + static_cast<size_t>(k) * kRawLineBytes;
  for (uint32_t i = 0; i < kRawLineBytes; ++i) row[i] = static_cast<float>(line[i]);
  // Done after the copy, so the stored row keeps these bytes and only the print buffer loses them.
  std::memset(line + kAltClearFirst, 0, kAltClearLast - kAltClearFirst + 1);
}

// The filling pass over the counted lines. Special lines after the last ordinary line are
// stored too: they were counted and sized, and would otherwise be left as zero rows.
void fillLines(uint8_t* b, const Count& c, const Layout& l, const RawLineSensor& sensor, const Channels& out,
               std::string* log) {
  const SampleRun imageRun = centredSampleRun(sensor.polarityReversed, sensor.imageMirrored);
  // Rate samples ignore the polarity and mirroring settings, which apply to the image run above.
  const SampleRun rateRun = centredSampleRun(false, false);
  uint32_t r = 0;
  uint32_t k = 0;
  uint32_t lastStamp = 0;
  size_t pos = c.start;
  // Stopping at c.end leaves out lines past the limit, and the two count tests keep the writes
  // inside the channels as sized.
  while (pos + kRawLineBytes <= c.end && (r < c.rows || k < c.special)) {
    if (!markersAt(b, pos, c.end)) {
      const size_t from = pos;
      pos = seekMarkers(b, pos, c.end);
      if (pos < c.end)
        logLine(log, "3:skipped data at offset 0x%08llx len %lu\r\n", offsetOf(from), static_cast<unsigned long>(pos - from));
      continue;
    }
    uint8_t* line = b + pos;
    pos += kRawLineBytes;
    const Kind kind = kindOf(line);
    // Restart lines need no branch, because c.start already lies after the last one that was
    // counted.
    if (kind == Kind::AntiSpoof && k < c.special) {
      storeSpecialLine(line, k++, lastStamp, out);
    } else if (kind == Kind::Ordinary && r < c.rows) {
      // Kept unscaled, since storeSpecialLine writes it back as raw bytes.
      lastStamp = static_cast<uint32_t>(line[2] | (line[3] << 8));
      if (sensor.testPattern) {
        storePatternLine(line, r, out);
      } else if (sensor.polarityReversed) {
        storeLine<-1>(line, r, l, imageRun, rateRun, out);
      } else {
        storeLine<1>(line, r, l, imageRun, rateRun, out);
      }
      ++r;
    }
  }
}

}  // namespace

// Each failing return comes before the print buffer or the capture is written, and leaves
// parsedLength, rows and specialLines at 0. Data without any line is not a failure: it gives
// channels of 0 rows and printReady.
int32_t processPrintData(const RawLineSensor& sensor, PrintData& data, SensorData* capture,
                         std::string* parseLog) {
  if (parseLog != nullptr) parseLog->clear();
  logLine(parseLog, "processPrintData start\r\n");
  data.parsedLength = 0;
  data.rows = data.specialLines = 0;

  // The data must lie inside its buffer: the packed buffer when samples come packed.
  const bool packed = data.packed != nullptr;
  const uint32_t limit = packed ? data.packedBufferLength : data.bufferLength;
  // These traces name the condition that failed; the combined test after them is what returns.
  if (capture == nullptr) traceAssertFailed("(NULL != psd)", kSource, 1653);
  if (data.buffer == nullptr) traceAssertFailed("(! m_printBuffer.isNull())", kSource, 1654);
  if (data.length > limit) traceAssertFailed("(dataLen <= m_printBuffer.length())", kSource, 1655);
  if (capture == nullptr || data.buffer == nullptr || data.length > limit) {
    ZEL_TRACE(VTRACE_SENSOR | VTRACE_ERROR, false, "processPrintData:: no memory");
    logLine(parseLog, "processPrintData end - no buffer\n");
    return status::printErrorMemory;
  }
  const uint16_t* p = sensor.parameters.data();
  std::string why;
  // Must precede layoutOf, whose widths and channel offsets are used without further checks.
  if (!checkLineParameters(p, &why)) {
    ZEL_TRACE(VTRACE_SENSOR | VTRACE_ERROR, false, "processPrintData:: %s", why.c_str());
    logLine(parseLog, "processPrintData end - bad parameters\r\n");
    return status::configFileCorrupt;
  }
  const Layout l = layoutOf(p);

  uint8_t* b = data.buffer;
  size_t length = data.length;
  if (packed) {
    const uint32_t bits = data.bitsPerSample;
    // With 4 bits and last image channel 191 this is 4 head bytes, 96 sample bytes and 96 trailing
    // channels, 196 in all.
    const uint32_t minimum = kRawLineHeadBytes +
                             (isPackedSampleWidth(bits) ? packedSampleBytes(l.imageLast, bits) : 0) +
                             (kRawLastChannel - l.imageLast);
    if (!isPackedSampleWidth(bits) || data.packedLineLength < minimum) {
      ZEL_TRACE(VTRACE_SENSOR | VTRACE_ERROR, false,
                "processPrintData:: packed lines of %u bytes at %u bits cannot hold channels 0 to %u",
                data.packedLineLength, bits, l.imageLast);
      logLine(parseLog, "processPrintData end - bad packed lines\r\n");
      return status::configFileCorrupt;
    }
    const uint32_t lines =
        unpackLines(data.packed, length, data.packedLineLength, l.imageLast, bits, b, data.bufferLength);
    // Too small a buffer is traced but not treated as a failure; parsing goes on with the lines
    // that fitted.
    if (static_cast<size_t>(lines) < length / data.packedLineLength)
      ZEL_TRACE(VTRACE_SENSOR | VTRACE_ERROR, false,
                "processPrintData:: %zu packed lines for a buffer of %u lines, %u unpacked",
                length / data.packedLineLength, data.bufferLength / kRawLineBytes, lines);
    // From here on length counts unpacked bytes in the print buffer, so the rest works alike for
    // packed and unpacked data.
    length = static_cast<size_t>(lines) * kRawLineBytes;
  }

  if (sensor.dataEncryption) {
    logLine(parseLog, "encryption enabled\r\n");
    // Has to run before the marker search, because the scrambling covers the whole stream, line
    // heads included.
    descrambleStream(b, length, sensor.scramblingWord);
    logLine(parseLog, "decryption finished\r\n");
  } else {
    logLine(parseLog, "encryption disabled\r\n");
  }
  logLine(parseLog, "ptr=%p len=%u\r\n", static_cast<void*>(b), static_cast<uint32_t>(length));

  // Start of data: the first two marker bytes.
  size_t start = seekMarkers(b, 0, length);
  // Also true for length 0. Parsing continues and countLines then finds nothing.
  if (start == length) {
    logLine(parseLog, "ran off end of buffer seeking start of line marker\r\n");
  } else if (start > 0) {
    logLine(parseLog, "1:skipped data at offset 0x%08llx len %lu\r\n", offsetOf(0), static_cast<unsigned long>(start));
  }
  logLine(parseLog, "start of data at offset 0x%08llx\r\n", offsetOf(start));

  const Count c = countLines(b, length, start, data.maxScanLines, parseLog);
  const uint32_t rows = c.rows;
  const uint32_t special = c.special;
  logLine(parseLog, "raw data found at offset 0x%08llx\r\n", offsetOf(c.start));

  // Channels.
  SensorData& sd = *capture;
  const bool pattern = sensor.testPattern;
  // The test pattern puts all channel bytes into S0S1Data, so the image and rate channels shrink
  // to one column.
  shape(sd.ImageData(), rows, pattern ? 1 : l.imageCols);
  shape(sd.RateDataChannel(), rows, pattern ? 1 : l.rateCols);
  shape(sd.S0S1Data(), rows, pattern ? kRawLineChannels : l.calCols);
  shape(sd.ImageGainData(), rows, 1);
  shape(sd.RateGainData(), rows, 1);
  shape(sd.TimeStampData(), rows, 1);
  // Without an ADC channel this gets 0 rows, which is why later writes to out.adc are guarded by
  // adcRows or adcFilled.
  shape(sd.AdcOffsetData(), l.adcRows ? rows : 0, 1);
  shape(sd.AntiSpoofData(), rows, kAntiSpoofReadings);
  shape(sd.AntiSpoofAltData(), special, kRawLineBytes);
  if (pattern) logLine(parseLog, "using test pattern\r\n");
  logLine(parseLog, "found %lu rows, polarity %s\r\n", static_cast<unsigned long>(rows),
          sensor.polarityReversed ? "reversed" : "normal");
  if (l.adcRows && !l.adcFilled && l.divisor == 0)
    traceAssertFailed("0 != m_sensorInfo.parameters[ sensorOffsetDivisor ]", kSource, 2156);
  {
    // Held to the end of this block, which closes before the arrays are used through sd again.
    const VArrayBufferLock image(sd.ImageData()), rate(sd.RateDataChannel()), cal(sd.S0S1Data()),
        imageGain(sd.ImageGainData()), rateGain(sd.RateGainData()), stamps(sd.TimeStampData()),
        adc(sd.AdcOffsetData()), spoof(sd.AntiSpoofData()), alt(sd.AntiSpoofAltData());
    const Channels out{image.data(), rate.data(), cal.data(), imageGain.data(), rateGain.data(),
                       stamps.data(), adc.data(), spoof.data(), alt.data()};
    // A reused container keeps its blocks: what the lines do not write is zeroed here.
    if (pattern && rows > 0) {
      // One value per row is enough, since the pattern gave image and rate a single column.
      std::fill(out.image, out.image + rows, 0.0f);
      std::fill(out.rate, out.rate + rows, 0.0f);
      std::fill(out.imageGain, out.imageGain + rows, 0.0f);
      std::fill(out.rateGain, out.rateGain + rows, 0.0f);
      std::fill(out.spoof, out.spoof + static_cast<size_t>(rows) * kAntiSpoofReadings, 0.0f);
    }
    // Covers the cases in which the storing functions write no ADC value; without it the bias
    // would be taken from leftovers of an earlier capture.
    if (l.adcRows && rows > 0 && (pattern || !l.adcFilled)) std::fill(out.adc, out.adc + rows, 0.0f);
    fillLines(b, c, l, sensor, out, parseLog);
    // Runs over finished rows, so the bias comes off once: 37 with bias 5 gives 32, and a row that
    // was only zeroed ends at -5.
    if (l.adcRows)
      for (uint32_t i = 0; i < rows; ++i) out.adc[i] -= static_cast<float>(l.bias);
  }
  sd.ImageData().setReversed(sensor.imageMirrored);
  logLine(parseLog, sensor.imageMirrored ? "image is left/right reversed\r\n" : "image is left/right normal\r\n");

  // The length after unpacking, skipped bytes included, and not the packed length that came in.
  data.parsedLength = static_cast<uint32_t>(length);
  data.rows = rows;
  data.specialLines = special;
  sd.SensorName() = sensor.name;
  sd.SetFlexTapeID(sensor.flexTapeID);
  sd.SetSensorInfoWord(sensor.sensorInfoWord);
  sd.SetFlexVersion(sensor.flexVersion);
  // Gives the capture its own copy of the table it was parsed with.
  for (uint32_t i = 0; i < kSensorParameterCount; ++i) sd.SetParameter(i, p[i]);
  logLine(parseLog, "processPrintData end\r\n");

  if (VTrace::isEnabled() && VTrace::isVerbose()) {
    sd.TraceTimeStampGaps();
    ZEL_TRACE(VTRACE_SENSOR, true, "%u lines and %u columns of AltAntiSpoof Data", sd.AntiSpoofAltData().Rows(),
              sd.AntiSpoofAltData().Cols());
    // The test keeps special - 1 from wrapping around when there are no special lines.
    if (special > 0) sd.AntiSpoofAltData().TraceDump("AltAntiSpoof data", 0, special - 1, 0, kRawLineBytes - 1);
  }
  return status::printReady;
}

}  // namespace zel
