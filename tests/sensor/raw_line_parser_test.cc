// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw line parser on streams put together from encoded lines: stray bytes, restarts,
// special lines, the line limit, the channel map's optional parts, and streams and
// parameter tables that must not take the parse outside its buffers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "raw_line_fixture.h"
#include "sensor/line_unpacker.h"
#include "sensor/raw_line_parser.h"
#include "sensor/raw_scan_line.h"
#include "sensor/sensor.h"
#include "simulator/idle_line_source.h"
#include "simulator/raw_line_encoder.h"
#include "utility/trace_fixture.h"

namespace zel {
namespace {

using test::Parsed;
using test::parseStream;
using test::parserSensor;

// Builds byte streams from simulated idle lines, restart lines and special lines, runs them
// through processPrintData and checks status, rows and log against tables of expected results. The
// helpers put a stream together and read the stamps back out of it, so the expected rows come from
// the input bytes and not from the parser. The parse writes into the buffer it is given, so a
// stream whose bytes are needed again has to be copied first. Other tests call unpackLines and
// scanLineFromRawLine directly, and the last one reads the trace that a parse leaves.
constexpr uint32_t L = kRawLineBytes;

// Idle lines of the simulated sensor: ordinary lines with stamps 31 or 32 apart.
std::vector<uint8_t> idleLines(uint32_t count, uint16_t firstStamp = 1000) {
  sim::IdleLineSource idle(sim::kx7Geometry(4), 3);
  idle.setNextStamp(firstStamp);
  std::vector<uint8_t> out;
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT; after a
  // failure the caller still gets whatever was appended.
  EXPECT_TRUE(idle.append(count, &out));
  return out;
}

// The stamp is 16 bits, low byte first: 1000 is 0x03E8, so byte 2 holds 0xE8 and byte 3 holds
// 0x03. The line must lie wholly inside the stream, as nothing here checks the index.
uint32_t stampOf(const std::vector<uint8_t>& s, size_t line) { return s[line * L + 2] | (s[line * L + 3] << 8); }

// A restart line takes up a full line of the stream, so the data after it resumes 292 bytes
// further on.
std::vector<uint8_t> restartLine() {
  std::vector<uint8_t> line(L);
  sim::makeRestartLine(line.data());
  return line;
}

// The fill value ends up in the channel bytes, from byte 4 to byte 291, which lets a test tell by
// value which special line a stored row came from.
std::vector<uint8_t> antiSpoofLine(uint8_t type, uint8_t fill) {
  std::vector<uint8_t> body(L, fill);
  std::vector<uint8_t> line(L);
  sim::makeAntiSpoofAltLine(body.data(), type, line.data());
  return line;
}

// Joins the parts in order with nothing between them, so the offset of a part is the sum of the
// sizes before it. The log offsets expected in the tables depend on that.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cuts out whole lines by index: lines(ten, 2, 3) is bytes 584 up to 1460. The range must lie
// inside the stream, since the iterators are not checked.
std::vector<uint8_t> lines(const std::vector<uint8_t>& s, size_t first, size_t count) {
  return std::vector<uint8_t>(s.begin() + first * L, s.begin() + (first + count) * L);
}

// Row stamps of a parse, as raw counter values.
std::vector<uint32_t> rowStamps(const SensorData& sd) {
  // The capture holds a stamp multiplied by 16, so a stored 16000 gives back 1000.
  std::vector<uint32_t> out;
  for (uint32_t r = 0; r < sd.TimeStampData().Rows(); ++r) out.push_back(static_cast<uint32_t>(sd.TimeStampAt(r)) / 16);
  return out;
}

// Has to read a stream that starts on a line boundary and has no stray bytes in it, because
// stampOf finds a line by multiplying its index by the line length.
std::vector<uint32_t> streamStamps(const std::vector<uint8_t>& s, size_t first, size_t count) {
  std::vector<uint32_t> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(stampOf(s, i));
  return out;
}

TEST(RawLineParser, StreamShapesTable) {
  const std::vector<uint8_t> ten = idleLines(10);
  const std::vector<uint8_t> stray(10, 0x55);
  // A maxScanLines of 0 sets no limit. Special lines are counted apart in special and add nothing
  // to stamps, which lists ordinary lines only.
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t maxScanLines;
    std::vector<uint32_t> stamps;  // expected row stamps
    uint32_t special;
    std::vector<std::string> log;  // lines the parse log must hold
  };
  // Offsets follow from the 292-byte line: two lines end at 584 = 0x248, and a restart after three
  // lines sits at 876 = 0x36c with data again at 1168 = 0x490. The three rows before the restart
  // are dropped. Under a limit of 4, one special line leaves room for three rows. Special lines
  // ahead of the first ordinary line do not use up a limit of 1: both are kept and one row still
  // follows. The partial line is a single byte short.
  const Case cases[] = {
      {"10 stray bytes, then 5 lines", cat({stray, lines(ten, 0, 5)}), 0, streamStamps(ten, 0, 5), 0,
       {"1:skipped data at offset 0x00000000 len 10\r\n", "start of data at offset 0x0000000a\r\n",
        "found 5 rows, polarity normal\r\n"}},
      {"stray bytes between lines", cat({lines(ten, 0, 2), std::vector<uint8_t>(7, 0x33), lines(ten, 2, 3)}), 0,
       streamStamps(ten, 0, 5), 0, {"2:skipped data at offset 0x00000248 len 7\r\n", "3:skipped data at offset 0x00000248 len 7\r\n"}},
      {"a lone marker byte is not a line start", cat({std::vector<uint8_t>{0x01, 0x00, 0x00}, lines(ten, 0, 2)}), 0,
       streamStamps(ten, 0, 2), 0, {"1:skipped data at offset 0x00000000 len 3\r\n"}},
      {"restart after 3 lines", cat({lines(ten, 0, 3), restartLine(), lines(ten, 3, 4)}), 0, streamStamps(ten, 3, 4), 0,
       {"sensorLstatRestart at offset 0x0000036c\r\n", "raw data found at offset 0x00000490\r\n"}},
      {"a restart drops special lines before it", cat({antiSpoofLine(3, 9), restartLine(), lines(ten, 0, 2)}), 0,
       streamStamps(ten, 0, 2), 0, {}},
      {"line limit 4 of 6", lines(ten, 0, 6), 4, streamStamps(ten, 0, 4), 0, {"overrun of lines at offset 0x0000036c\r\n"}},
      {"special lines count against the limit", cat({lines(ten, 0, 1), antiSpoofLine(3, 9), lines(ten, 1, 5)}), 4,
       streamStamps(ten, 0, 3), 1, {}},
      {"limit 1 with special lines first", cat({antiSpoofLine(3, 1), antiSpoofLine(4, 2), lines(ten, 0, 3)}), 1,
       streamStamps(ten, 0, 1), 2, {}},
      {"special line types 3 and 4", cat({lines(ten, 0, 2), antiSpoofLine(3, 7), lines(ten, 2, 1), antiSpoofLine(4, 8)}),
       0, streamStamps(ten, 0, 3), 2, {}},
      {"a partial last line is left out", cat({lines(ten, 0, 3), std::vector<uint8_t>(ten.begin() + 3 * L, ten.begin() + 4 * L - 1)}),
       0, streamStamps(ten, 0, 3), 0, {}},
      {"no line at all", std::vector<uint8_t>(600, 0x77), 0, {}, 0,
       {"ran off end of buffer seeking start of line marker\r\n", "found 0 rows, polarity normal\r\n"}},
  };
  const RawLineSensor sensor = parserSensor(sim::kx7Geometry(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and parseStream needs a buffer it can write to, so each case parses its
    // own copy.
    std::vector<uint8_t> stream = c.stream;
    Parsed parsed;
    parseStream(sensor, stream, c.maxScanLines, &parsed);
    // 103 is the status of a parse that ran to its end, and the stream without a single line gets
    // it too, with 0 rows.
    ASSERT_EQ(parsed.status, 103);
    EXPECT_EQ(rowStamps(parsed.sd), c.stamps);
    EXPECT_EQ(parsed.sd.ImageRows(), c.stamps.size());
    EXPECT_EQ(parsed.sd.RateDataChannel().Rows(), c.stamps.size());
    EXPECT_EQ(parsed.sd.AntiSpoofAltData().Rows(), c.special);
    // Each expected line is searched for anywhere in the log, so neither the order of the lines
    // nor additional log text is checked.
    for (const std::string& line : c.log) EXPECT_NE(parsed.log.find(line), std::string::npos) << line << parsed.log;
    // rfind with position 0 can match only at the very start, so this checks that the log begins
    // with the start line.
    EXPECT_EQ(parsed.log.rfind("processPrintData start\r\n", 0), 0u);
  }
}

// A special line is stored whole with the stamp of the ordinary line before it plus 32 in
// bytes 2 and 3, and then partly cleared in the buffer; one after the last ordinary line is
// stored too, not left as a row of zeros.
TEST(RawLineParser, SpecialLinesCarryTheStampBeforeThem) {
  // A first stamp of 0xFFF0 = 65520 makes the 16-bit counter wrap before the second line, whose
  // stamp becomes 15 or 16.
  const std::vector<uint8_t> two = idleLines(2, 0xFFF0);
  std::vector<uint8_t> stream = cat({antiSpoofLine(3, 0x41), lines(two, 0, 1), antiSpoofLine(4, 0x42),
                                     lines(two, 1, 1), antiSpoofLine(3, 0x43)});
  Parsed parsed;
  parseStream(parserSensor(sim::kx7Geometry(4)), stream, 0, &parsed);
  ASSERT_EQ(parsed.status, 103);
  ASSERT_EQ(parsed.sd.ImageRows(), 2u);
  const AntiSpoof& alt = parsed.sd.AntiSpoofAltData();
  ASSERT_EQ(alt.Rows(), 3u);
  // With no ordinary line before it, the first special line counts from 0 and gets 32. The second
  // gets 65520 + 32 = 65552, which wraps to 16. The third follows the wrapped second line.
  const uint32_t expected[] = {32, (0xFFF0 + 32) & 0xFFFF, (stampOf(two, 1) + 32) & 0xFFFF};
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(alt.Get(k, 0), 1.0f);
    EXPECT_EQ(alt.Get(k, 1), 1.0f);
    EXPECT_EQ(static_cast<uint32_t>(alt.Get(k, 2)) | (static_cast<uint32_t>(alt.Get(k, 3)) << 8), expected[k]);
    // The fills are 0x41, 0x42 and 0x43 in stream order, so these two checks of the first and last
    // channel byte also show that the rows keep that order.
    EXPECT_EQ(alt.Get(k, 4), static_cast<float>(0x41 + k));
    EXPECT_EQ(alt.Get(k, 291), static_cast<float>(0x41 + k));
  }
  const size_t specialAt[] = {0, 2 * L, 4 * L};
  for (size_t at : specialAt) {
    // The cleared stretch is bytes 207 to 272 inclusive. Its neighbours 206 and 273 must still
    // hold the fill, which byte 4 of the same line supplies for comparison.
    EXPECT_EQ(stream[at + 206], stream[at + 4]);
    for (size_t i = 207; i <= 272; ++i) EXPECT_EQ(stream[at + i], 0) << at << "+" << i;
    EXPECT_EQ(stream[at + 273], stream[at + 4]);
  }
  // The image rows are the ordinary lines only.
  EXPECT_EQ(rowStamps(parsed.sd), (std::vector<uint32_t>{0xFFF0, stampOf(two, 1)}));
}

// The channel map's optional parts, each on one encoded line whose ADC bytes are set by hand.
TEST(RawLineParser, AdcOffsetChannelTable) {
  // With rows 0 the value is never looked at, because the loop that compares it does not run.
  struct Case {
    const char* name;
    uint16_t low, high, divisor, bias;
    uint32_t rows;  // rows of adcOffsetData
    float value;
  };
  // Raw ADC bytes: low 0x34, high 0x02 = 564.
  const Case cases[] = {
      {"low and high byte, divisor 1, bias 128", 270, 271, 1, 128, 2, 564.0f - 128},
      {"divisor 4 divides before the bias", 270, 271, 4, 10, 2, 141.0f - 10},
      {"divisor 3 rounds down", 270, 271, 3, 0, 2, 188.0f},
      {"no low channel: no rows", kNoChannel, 271, 1, 128, 0, 0},
      {"no high channel: rows of -bias", 270, kNoChannel, 1, 128, 2, -128.0f},
      {"divisor 0: rows of -bias", 270, 271, 0, 100, 2, -100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = idleLines(2);
    for (size_t line = 0; line < 2; ++line) {
      // Channel bytes start after the 4-byte head, so channel 270 is byte 274 of the line. Both
      // lines get the same pair, 0x34 + 2 * 256 = 564, and so both rows expect the same value.
      stream[line * L + 4 + 270] = 0x34;
      stream[line * L + 4 + 271] = 0x02;
    }
    // A new geometry for each case keeps one case's parameters out of the next.
    sim::SensorGeometry g = sim::kx7Geometry(4);
    g.set(param::kAdcOffsetLow, c.low);
    g.set(param::kAdcOffsetHigh, c.high);
    g.set(param::kOffsetDivisor, c.divisor);
    g.set(param::kAdcOffsetBias, c.bias);
    Parsed parsed;
    parseStream(parserSensor(g), stream, 0, &parsed);
    ASSERT_EQ(parsed.status, 103);
    // The image keeps its two rows even where the ADC channel has none.
    EXPECT_EQ(parsed.sd.ImageRows(), 2u);
    // Must stop the test on a wrong row count, because the loop below reads that many rows.
    ASSERT_EQ(parsed.sd.AdcOffsetData().Rows(), c.rows);
    for (uint32_t r = 0; r < c.rows; ++r) EXPECT_EQ(parsed.sd.AdcOffsetAt(r), c.value) << r;
  }
}

// With the test pattern the calibration channel takes every channel byte of a line; image
// and rate shrink to one column of zeros.
TEST(RawLineParser, TestPatternFillsTheCalibrationChannel) {
  std::vector<uint8_t> stream = idleLines(3);
  for (size_t line = 0; line < 3; ++line)
    for (size_t c = 0; c < kRawLineChannels; ++c) stream[line * L + 4 + c] = static_cast<uint8_t>(c + line);
  RawLineSensor sensor = parserSensor(sim::kx7Geometry(4));
  // parserSensor does not set testPattern from the geometry, so the test switches it on by hand.
  sensor.testPattern = true;
  sensor.polarityReversed = true;  // does not apply to the pattern
  Parsed parsed;
  parseStream(sensor, stream, 0, &parsed);
  ASSERT_EQ(parsed.status, 103);
  EXPECT_NE(parsed.log.find("using test pattern\r\n"), std::string::npos);
  ASSERT_EQ(parsed.sd.S0S1Data().Rows(), 3u);
  ASSERT_EQ(parsed.sd.S0S1Data().Cols(), kRawLineChannels);
  // A stored sample is the raw byte minus 128: channel 200 of row 1 holds 201 and gives 73, while
  // channel 255 of row 2 wraps to 1 and gives -127.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < kRawLineChannels; ++c)
      ASSERT_EQ(parsed.sd.S0S1Data().Get(r, c), static_cast<float>(static_cast<int>((c + r) & 0xFF) - 128)) << r << "," << c;
  EXPECT_EQ(parsed.sd.ImageData().Cols(), 1u);
  EXPECT_EQ(parsed.sd.RateDataChannel().Cols(), 1u);
  EXPECT_EQ(parsed.sd.ImageData().Get(2, 0), 0.0f);
}

// Reusing a capture container: a parse of fewer rows or columns leaves nothing of the
// earlier parse behind.
TEST(RawLineParser, ReusedContainerKeepsNothingOfTheLastParse) {
  const RawLineSensor sensor = parserSensor(sim::kx7Geometry(4));
  std::vector<uint8_t> big = idleLines(6);
  // Every byte but the 4-byte heads becomes 0xEE, so the lines still parse, and any value left
  // over from them would differ from the fresh capture.
  for (size_t i = 0; i < big.size(); ++i) {
    if (i % L >= 4) big[i] = 0xEE;
  }
  Parsed parsed;
  parseStream(sensor, big, 0, &parsed);
  ASSERT_EQ(parsed.status, 103);
  std::vector<uint8_t> small = idleLines(2);
  Parsed fresh;
  // Each parse gets a new copy, so small keeps the bytes as they were generated.
  std::vector<uint8_t> copy = small;
  parseStream(sensor, copy, 0, &fresh);
  copy = small;
  // Only the stream description is reset; parsed.sd is kept on purpose, since its reuse is what
  // this test checks.
  parsed.data = PrintData{};
  parseStream(sensor, copy, 0, &parsed);
  ASSERT_EQ(parsed.status, 103);
  EXPECT_TRUE(test::sameCapture(parsed.sd, fresh.sd));
  // The pattern parse shrinks image and rate to one column, so the ordinary parse after it has to
  // bring back the full width as well as the values.
  RawLineSensor pattern = sensor;
  pattern.testPattern = true;
  copy = small;
  parseStream(pattern, copy, 0, &parsed);
  copy = small;
  parseStream(sensor, copy, 0, &parsed);
  EXPECT_TRUE(test::sameCapture(parsed.sd, fresh.sd));
}

// Each case starts from a sensor and a stream that would parse and changes one thing. A missing
// capture or buffer, or a length beyond the buffer, gives 109; a parameter table that cannot fit
// the line gives 112. Channels run from 0 to 287, so 288 is the first one outside. 0xFFFE is
// refused as an ADC channel although kNoChannel is accepted there.
TEST(RawLineParser, RefusesWhatItCannotParseSafely) {
  struct Case {
    const char* name;
    std::function<void(RawLineSensor&, PrintData&, bool&)> change;  // bool: pass no capture
    int32_t status;
  };
  const Case cases[] = {
      {"no capture", [](RawLineSensor&, PrintData&, bool& none) { none = true; }, 109},
      {"no buffer", [](RawLineSensor&, PrintData& d, bool&) { d.buffer = nullptr; }, 109},
      {"length past the buffer", [](RawLineSensor&, PrintData& d, bool&) { d.length = d.bufferLength + 1; }, 109},
      {"image channels past the line", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kImageLast] = 288; }, 112},
      {"image channels the wrong way round", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kImageFirst] = 242; }, 112},
      {"rate channel past the line", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kRateLast] = 0xFFFE; }, 112},
      {"calibration past the line", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kCalLast] = 300; }, 112},
      {"gain channel past the line", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kRateGainChannel] = 288; }, 112},
      {"ADC channel past the line", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kAdcOffsetHigh] = 0xFFFE; }, 112},
      {"bits per sample 3", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kBitsPerImageSample] = 3; }, 112},
      {"threshold shift 32", [](RawLineSensor& s, PrintData&, bool&) { s.parameters[param::kFingerThresholdShift] = 32; }, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = idleLines(3);
    RawLineSensor sensor = parserSensor(sim::kx7Geometry(4));
    PrintData data;
    data.buffer = stream.data();
    data.bufferLength = data.length = static_cast<uint32_t>(stream.size());
    bool noCapture = false;
    // Has to come after the valid fields are filled in, or they would overwrite the change.
    c.change(sensor, data, noCapture);
    SensorData sd;
    std::string log;
    EXPECT_EQ(processPrintData(sensor, data, noCapture ? nullptr : &sd, &log), c.status);
    // A refused parse leaves the capture without rows and reports no bytes as parsed.
    EXPECT_EQ(sd.ImageRows(), 0u);
    EXPECT_EQ(data.parsedLength, 0u);
    // This log line ends in a bare newline, unlike the \r\n of the others, and the search text has
    // to match that.
    if (c.status == 109) {
      EXPECT_NE(log.find("processPrintData end - no buffer\n"), std::string::npos);
    }
  }
}

// Packed streams: only whole lines that fit the print buffer are unpacked (the read may
// bring one line more than the buffer holds), and a packed line too short for its samples
// is refused.
TEST(RawLineParser, PackedLinesStayInsideThePrintBuffer) {
  sim::SensorGeometry g = sim::kx7Geometry(4);
  g.set(param::kBitsPerImageSample, 4);
  const uint32_t lineLength = packedLineLength(241, 4);
  std::vector<uint8_t> packed;
  sim::packLines(idleLines(5).data(), 5 * L, 241, 4, &packed);
  ASSERT_EQ(packed.size(), 5u * lineLength);

  // Room for four unpacked lines while five packed ones arrive, so the fifth must be left out.
  std::vector<uint8_t> buffer(4 * L);  // one line short
  PrintData data;
  data.buffer = buffer.data();
  data.bufferLength = static_cast<uint32_t>(buffer.size());
  data.packed = packed.data();
  // For a packed stream length counts packed bytes, whereas parsedLength counts unpacked ones and
  // comes to 4 * 292 = 1168.
  data.packedBufferLength = data.length = static_cast<uint32_t>(packed.size());
  data.packedLineLength = lineLength;
  data.bitsPerSample = 4;
  SensorData sd;
  EXPECT_EQ(processPrintData(parserSensor(g), data, &sd, nullptr), 103);
  EXPECT_EQ(sd.ImageRows(), 4u);
  EXPECT_EQ(data.parsedLength, 4 * L);

  data.packedLineLength = lineLength - 4;
  EXPECT_EQ(processPrintData(parserSensor(g), data, &sd, nullptr), 112);
  // Puts the line length right again, so that the next refusal is due to the sample size alone, 8
  // here against 4 in the parameters.
  data.packedLineLength = lineLength;
  data.bitsPerSample = 8;
  EXPECT_EQ(processPrintData(parserSensor(g), data, &sd, nullptr), 112);
  data.bitsPerSample = 4;
  // One byte more than the packed buffer holds is a buffer error, 109, as it is for a plain
  // stream.
  data.length = data.packedBufferLength + 1;
  EXPECT_EQ(processPrintData(parserSensor(g), data, &sd, nullptr), 109);
}

// Unpacked samples: the top bits, then a zero and ones below them.
TEST(LineUnpacker, SamplesUnpackTable) {
  // For example, the 2-bit sample 2 is binary 10, and with a zero and five ones below it becomes
  // 1001 1111 = 0x9F.
  struct Case {
    uint32_t bits;
    uint32_t last;       // last packed channel
    uint8_t samples[4];  // samples of channels 0 .. 3
    uint8_t expected[4];
  };
  const Case cases[] = {
      {1, 241, {0, 1, 1, 0}, {0x3F, 0xBF, 0xBF, 0x3F}},
      {2, 241, {0, 1, 2, 3}, {0x1F, 0x5F, 0x9F, 0xDF}},
      {4, 191, {0, 5, 10, 15}, {0x07, 0x57, 0xA7, 0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits));
    const uint32_t lineLength = packedLineLength(c.last, c.bits);
    // Has to start out as zeros, because the samples are OR-ed in and the channels not set below
    // count as zero samples.
    std::vector<uint8_t> packed(lineLength, 0);
    packed[0] = 0x01;
    packed[1] = 0xFE;
    packed[2] = 0x34;
    packed[3] = 0x12;
    const uint32_t k = 8 / c.bits;
    // The lowest channel of a byte sits in its lowest bits. At 4 bits, samples 0, 5, 10 and 15
    // give the bytes 0x50 and 0xFA.
    for (uint32_t ch = 0; ch < 4; ++ch) packed[4 + ch / k] |= static_cast<uint8_t>(c.samples[ch] << ((ch % k) * c.bits));
    // Channels after the last packed one travel as whole bytes at the end of the line: 46 of them
    // for last 241, 96 for last 191. They are placed by counting back from the line's end.
    const uint32_t trailing = 287 - c.last;
    for (uint32_t i = 0; i < trailing; ++i) packed[lineLength - trailing + i] = static_cast<uint8_t>(i + 1);
    // The 0xCC filling makes a byte that unpackLines failed to write show up in the checks.
    std::vector<uint8_t> line(L, 0xCC);
    ASSERT_EQ(unpackLines(packed.data(), packed.size(), lineLength, c.last, c.bits, line.data(), line.size()), 1u);
    EXPECT_EQ(line[2], 0x34);
    EXPECT_EQ(line[3], 0x12);
    for (uint32_t ch = 0; ch < 4; ++ch) EXPECT_EQ(line[4 + ch], c.expected[ch]) << ch;
    EXPECT_EQ(line[4 + c.last], c.expected[0]);  // a zero sample
    for (uint32_t i = 0; i < trailing; ++i) ASSERT_EQ(line[4 + c.last + 1 + i], i + 1) << i;
  }
  std::vector<uint8_t> line(L);
  // 196 is the exact length for last channel 191 at 4 bits: 4 head bytes, 192 samples in 96 bytes
  // and 96 trailing bytes. The calls below miss by one output byte, by one packed byte and by a
  // sample size of 3, and each unpacks no line.
  std::vector<uint8_t> packed(196);
  EXPECT_EQ(unpackLines(packed.data(), packed.size(), 196, 191, 4, line.data(), line.size() - 1), 0u)
      << "no whole line fits the output";
  EXPECT_EQ(unpackLines(packed.data(), packed.size(), 195, 191, 4, line.data(), line.size()), 0u)
      << "line too short for head, samples and tail";
  EXPECT_EQ(unpackLines(packed.data(), packed.size(), 196, 191, 3, line.data(), line.size()), 0u);
}

TEST(RawLineParser, ScanLineIsTheChannelBytesPlus128) {
  std::vector<uint8_t> line(L);
  for (uint32_t i = 0; i < L; ++i) line[i] = static_cast<uint8_t>(i);
  const std::unique_ptr<ScanLine> scan = scanLineFromRawLine(line.data());
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->numChannels(), kRawLineChannels);
  // The sum wraps at 256: channel 0 is byte 4 and gives 132, while channel 124 is byte 128 and
  // gives 0.
  for (uint32_t i = 0; i < kRawLineChannels; ++i) EXPECT_EQ(scan->buffer()[i], static_cast<uint8_t>(i + 4 + 128)) << i;
  EXPECT_EQ(scanLineFromRawLine(nullptr), nullptr);
}

using RawLineParserTrace = test::TraceFixture;

// With verbose tracing a parse traces its stamps' gaps and the special lines; a parse that
// cannot run says so in an error line whatever the verbosity.
TEST_F(RawLineParserTrace, VerboseParseTracesGapsAndSpecialLines) {
  test::setMachineNumber("VTrace", "verbose", 1);
  start();
  const std::vector<uint8_t> four = idleLines(4);
  // The zel:: is needed because the fixture has a member called lines, which would hide the helper
  // inside this test.
  std::vector<uint8_t> stream =
      cat({zel::lines(four, 0, 2), antiSpoofLine(3, 5), zel::lines(four, 2, 2), antiSpoofLine(4, 6)});
  Parsed parsed;
  parseStream(parserSensor(sim::kx7Geometry(4)), stream, 0, &parsed);
  ASSERT_EQ(parsed.status, 103);
  // An empty PrintData has no buffer, so the second call takes the 109 path and leaves the "no
  // memory" text looked for below.
  PrintData none;
  SensorData sd;
  EXPECT_EQ(processPrintData(parserSensor(sim::kx7Geometry(4)), none, &sd, nullptr), 109);
  VTrace::destroyTraceObject();
  std::string all;
  // The line ends put between the traced lines keep a search text from matching across two of
  // them.
  for (const std::string& line : TraceFixture::lines()) all += line + "\n";
  // Four ordinary lines have three gaps between their stamps, all of them good, hence the run of
  // 3.
  for (const char* text : {"Timestamp[ 3 ] = ", "[2-3 gap]: ", "3 max good run, 0 big gaps, 0 small gaps",
                           "2 lines and 292 columns of AltAntiSpoof Data", "AltAntiSpoof data",
                           "processPrintData:: no memory"})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

}  // namespace
}  // namespace zel
