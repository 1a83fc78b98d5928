// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/raw_line_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/file_sensor_data_input_stream.h"
#include "image/sensor_data.h"
#include "simulator/line_scrambler.h"

namespace zel::sim {

namespace {

// Turns a parsed capture back into the raw byte lines a sensor would send. encodeCapture first
// checks the geometry and the array shapes, then finds a place for each special anti-spoof line by
// its time stamp, and builds the ordinary lines with encodeRow, slipping the special ones in
// between. The finished block is scrambled or packed as a whole, never both. Values that do not
// fit the raw format are replaced by ones that do and counted in the report, so a caller can tell
// an exact encoding from an approximate one.
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

void noteAltered(RawEncodeReport* report, const char* what, uint32_t row) {
  if (report == nullptr) return;
  // Every alteration is counted, but only the first is described.
  if (report->alteredValues++ == 0) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of row %u", what, row);
    report->firstAlteration = text;
  }
}

// v rounded and clamped to lo .. hi; counted when that changes it.
int32_t exactInt(float v, int32_t lo, int32_t hi, RawEncodeReport* report, const char* what, uint32_t row) {
  // Non-finite input becomes 0 and is still counted, because 0 differs from it in the comparison
  // below. Halves go to the even neighbour in the default rounding mode, so 2.5 becomes 2.
  double r = std::isfinite(v) ? std::nearbyint(static_cast<double>(v)) : 0.0;
  r = std::clamp(r, static_cast<double>(lo), static_cast<double>(hi));
  if (r != static_cast<double>(v)) noteAltered(report, what, row);
  return static_cast<int32_t>(r);
}

// With polarity -1 a value of 5 gives byte 123, while -128 would need 256 and is therefore clamped
// to byte 255 and counted.
uint8_t sampleByte(float v, int32_t polarity, RawEncodeReport* report, const char* what, uint32_t row) {
  // The parser stores (byte - 128) * polarity, so the byte is value * polarity + 128.
  return static_cast<uint8_t>(exactInt(v * static_cast<float>(polarity), -128, 127, report, what, row) + 128);
}

// Channels each reading occupies; 0 = none.
struct ChannelMap {
  std::array<uint8_t, kRawLineChannels> owner{};
};

// Both ends are inclusive. A clash leaves the channels before it already marked, which is why
// buildChannelMap works on a local map and copies it out only on success.
bool claim(ChannelMap& map, uint32_t first, uint32_t last, uint8_t who, std::string* why) {
  for (uint32_t c = first; c <= last; ++c) {
    if (map.owner[c] != 0) {
      if (why) *why = "two readings share channel " + std::to_string(c);
      return false;
    }
    map.owner[c] = who;
  }
  return true;
}

// The numbers 1 to 8 only tell the readings apart; later code merely asks whether a channel has an
// owner. The parameter check comes first because claim indexes the map without a bounds test. A
// null map runs the checks alone.
bool buildChannelMap(const SensorGeometry& g, ChannelMap* map, std::string* why) {
  if (!checkLineParameters(g.parameters.data(), why)) return false;
  ChannelMap m;
  bool ok = claim(m, g.at(param::kCalFirst), g.at(param::kCalLast), 1, why) &&
            claim(m, g.at(param::kImageFirst), g.at(param::kImageLast), 2, why) &&
            claim(m, g.at(param::kRateFirst), g.at(param::kRateLast), 3, why) &&
            claim(m, g.at(param::kImageGainChannel), g.at(param::kImageGainChannel), 4, why) &&
            claim(m, g.at(param::kRateGainChannel), g.at(param::kRateGainChannel), 5, why) &&
            claim(m, kAntiSpoofFirstChannel, kAntiSpoofFirstChannel + kAntiSpoofReadings - 1, 6, why);
  if (ok && g.at(param::kAdcOffsetLow) != kNoChannel)
    ok = claim(m, g.at(param::kAdcOffsetLow), g.at(param::kAdcOffsetLow), 7, why);
  if (ok && g.at(param::kAdcOffsetLow) != kNoChannel && g.at(param::kAdcOffsetHigh) != kNoChannel)
    ok = claim(m, g.at(param::kAdcOffsetHigh), g.at(param::kAdcOffsetHigh), 8, why);
  if (ok && map) *map = m;
  return ok;
}

// The capture holds 16 times the sensor's 16-bit counter, so 0xFFFFF is the largest value that
// still fits after the division. 8000 gives 500; 8010 also gives 500, but is counted as altered.
uint16_t rawStamp(const SensorData& sd, uint32_t row, RawEncodeReport* report) {
  if (row >= sd.TimeStampData().Rows()) {
    noteAltered(report, "missing time stamp", row);
    return 0;
  }
  const float v = sd.TimeStampAt(row);
  const int32_t stamp = exactInt(v, 0, 0xFFFFF, report, "time stamp", row);
  if (stamp % 16 != 0) noteAltered(report, "time stamp (not a multiple of 16)", row);
  return static_cast<uint16_t>((stamp / 16) & 0xFFFF);
}

// Keeps the top bits and fills the rest with a value near the middle of the lost range: with 4
// bits, 0xAB becomes 0xA7. bits must be below 8, since shift - 1 would wrap at a shift of 0.
uint8_t unpackFill(uint8_t byte, uint32_t bits) {
  const uint32_t shift = 8 - bits;
  const uint8_t fill = static_cast<uint8_t>((1u << (shift - 1)) - 1u);  // a zero, then ones
  return static_cast<uint8_t>(((byte >> shift) << shift) | fill);
}

// Keeps what packing keeps of the channels 0 .. last that carry a reading.
void quantiseForPacking(uint8_t* line, const ChannelMap& map, uint32_t last, uint32_t bits,
                        RawEncodeReport* report, uint32_t row) {
  // The top bits stay as they are, so packLines produces the same samples with or without this
  // step; what it adds is the count of lost bits. Channels without a reading change uncounted, and
  // those after last are not packed at all.
  for (uint32_t c = 0; c <= last; ++c) {
    uint8_t& b = line[kRawLineHeadBytes + c];
    const uint8_t q = unpackFill(b, bits);
    if (q != b && map.owner[c] != 0) noteAltered(report, "sample bits lost to packing", row);
    b = q;
  }
}

}  // namespace

bool checkEncoderGeometry(const SensorGeometry& g, std::string* why) { return buildChannelMap(g, nullptr, why); }

void makeRestartLine(uint8_t* line) {
  std::memset(line, 0, kRawLineBytes);
  line[0] = 0x01;
  line[1] = 0x01;
  line[2] = kLineRestart;
}

// The type and a zero overwrite bytes 2 and 3, where the source row has its time stamp. A caller
// that needs the stamp must read it beforehand, as encodeCapture does; afterwards only the line's
// position in the stream reflects it.
void makeAntiSpoofAltLine(const uint8_t* bytes, uint8_t type, uint8_t* line) {
  std::memcpy(line, bytes, kRawLineBytes);
  line[0] = 0x01;
  line[1] = 0x01;
  line[2] = type;
  line[3] = 0;
}

// line must have room for kRawLineBytes, and the geometry must already have passed
// checkEncoderGeometry, because channel numbers are used as indexes unchecked. Channels that no
// reading fills stay 0.
void encodeRow(const SensorData& sd, const SensorGeometry& g, uint32_t row, uint8_t* line,
               RawEncodeReport* report) {
  std::memset(line, 0, kRawLineBytes);
  line[0] = kLineMarkerA;
  line[1] = kLineMarkerB;
  const uint16_t stamp = rawStamp(sd, row, report);
  line[2] = static_cast<uint8_t>(stamp);
  line[3] = static_cast<uint8_t>(stamp >> 8);
  uint8_t* ch = line + kRawLineHeadBytes;
  const int32_t polarity = g.at(param::kPolarityReversed) != 0 ? -1 : 1;
  const bool mirrored = g.at(param::kImageMirrored) != 0;

  const Image& image = sd.ImageData();
  const uint32_t imageFirst = g.at(param::kImageFirst);
  const uint32_t imageLast = g.at(param::kImageLast);
  for (uint32_t j = 0; j < g.imageColumns(); ++j) {
    // Column 0 of a mirrored image comes from the last image channel, so the order is turned back
    // here.
    const uint32_t c = mirrored ? imageLast - j : imageFirst + j;
    ch[c] = sampleByte(row < image.Rows() ? image.Get(row, j) : 0.0f, polarity, report, "image value", row);
  }
  const RateData& rate = sd.RateDataChannel();
  // Rate values are written with polarity 1 whatever the geometry says; the image, calibration and
  // anti-spoof values follow its polarity setting.
  for (uint32_t j = 0; j < g.rateColumns(); ++j)
    ch[g.at(param::kRateFirst) + j] = sampleByte(row < rate.Rows() ? rate.Get(row, j) : 0.0f, 1, report, "rate value", row);
  const S0S1& cal = sd.S0S1Data();
  for (uint32_t j = 0; j < g.calColumns(); ++j)
    ch[g.at(param::kCalFirst) + j] =
        sampleByte(row < cal.Rows() ? cal.Get(row, j) : 0.0f, polarity, report, "calibration value", row);

  const AntiSpoof& spoof = sd.AntiSpoofData();
  for (uint32_t j = 0; j < kAntiSpoofReadings; ++j) {
    if (row < spoof.Rows() && j < spoof.Cols()) {
      ch[kAntiSpoofFirstChannel + j] = sampleByte(spoof.Get(row, j), polarity, report, "anti-spoof value", row);
    } else {
      ch[kAntiSpoofFirstChannel + j] = 128;
      noteAltered(report, "missing anti-spoof value", row);
    }
  }

  // Gains are plain bytes from 0 to 255, without the offset of 128 that samples have.
  auto gainByte = [&](const Gain& gain, const char* what) -> uint8_t {
    if (row >= gain.Rows()) {
      noteAltered(report, what, row);
      return 0;
    }
    return static_cast<uint8_t>(exactInt(gain.Get(row, 0), 0, 255, report, what, row));
  };
  ch[g.at(param::kImageGainChannel)] = gainByte(sd.ImageGainData(), "image gain");
  ch[g.at(param::kRateGainChannel)] = gainByte(sd.RateGainData(), "rate gain");

  const uint16_t low = g.at(param::kAdcOffsetLow);
  const uint16_t high = g.at(param::kAdcOffsetHigh);
  const Offset& adc = sd.AdcOffsetData();
  const int32_t bias = g.at(param::kAdcOffsetBias);
  const int32_t divisor = g.at(param::kOffsetDivisor);
  if (low == kNoChannel) {
    if (row < adc.Rows()) noteAltered(report, "ADC offset without a channel", row);
  } else if (high == kNoChannel || divisor == 0) {
    // The parser leaves the channel unfilled: every row reads -bias.
    if (row >= adc.Rows() || adc.Get(row, 0) != static_cast<float>(-bias)) noteAltered(report, "ADC offset", row);
  } else {
    const float v = row < adc.Rows() ? adc.Get(row, 0) : 0.0f;
    if (row >= adc.Rows()) noteAltered(report, "missing ADC offset", row);
    // (raw / divisor) - bias = v for raw = (v + bias) * divisor.
    const int32_t lo = -bias;
    // The upper limit keeps raw within 16 bits. With bias 100 and divisor 4 it is 16383 - 100 =
    // 16283; a value of 50 gives raw 600, stored as low byte 88 and high byte 2.
    const int32_t hi = 65535 / divisor - bias;
    const int32_t value = exactInt(v, lo, hi, report, "ADC offset", row);
    const uint32_t raw = static_cast<uint32_t>((value + bias) * divisor);
    ch[low] = static_cast<uint8_t>(raw & 0xFF);
    ch[high] = static_cast<uint8_t>(raw >> 8);
  }
}

// Appends to *out and leaves its earlier content alone. Each refusal comes before the first write
// to *out or the report, so both are unchanged when it returns false.
bool encodeCapture(const SensorData& sd, const SensorGeometry& g, const RawEncodeOptions& options,
                   std::vector<uint8_t>* out, RawEncodeReport* report, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (out == nullptr) return refuse("no output");
  ChannelMap map;
  std::string why;
  if (!buildChannelMap(g, &map, &why)) return refuse("geometry: " + why);
  const uint32_t rows = sd.ImageRows();
  // An empty capture passes whatever its column counts. Gains, time stamps, ADC offsets and inline
  // anti-spoof readings are not checked here: encodeRow substitutes a value for a missing row and,
  // where the line has a channel for it, counts that.
  auto fits = [&](const VArray& a, uint32_t cols, const char* name) {
    if (rows == 0 && a.Rows() == 0) return true;
    if (a.Rows() == rows && a.Cols() == cols) return true;
    why = std::string(name) + " is " + std::to_string(a.Rows()) + " x " + std::to_string(a.Cols()) +
          ", the sensor gives " + std::to_string(rows) + " x " + std::to_string(cols);
    return false;
  };
  if (!fits(sd.ImageData(), g.imageColumns(), "image") || !fits(sd.RateDataChannel(), g.rateColumns(), "rate data") ||
      !fits(sd.S0S1Data(), g.calColumns(), "calibration data"))
    return refuse(why);
  const AntiSpoof& alt = sd.AntiSpoofAltData();
  if (alt.Rows() > 0 && alt.Cols() != kRawLineBytes)
    return refuse("special anti-spoof lines are " + std::to_string(alt.Cols()) + " bytes wide");
  const uint32_t bits = g.at(param::kBitsPerImageSample);
  const bool packed = isPackedSampleWidth(bits);
  if (packed && options.scramble) return refuse("a packed stream cannot also be scrambled");

  RawEncodeReport local;
  RawEncodeReport* rep = report ? report : &local;
  *rep = RawEncodeReport{};
  if (sd.ImageData().reversed() != (g.at(param::kImageMirrored) != 0)) noteAltered(rep, "image direction", 0);

  std::vector<uint16_t> stamps(rows);
  // No report is passed because encodeRow converts the same stamps again, and each alteration
  // would count twice.
  for (uint32_t r = 0; r < rows; ++r) stamps[r] = rawStamp(sd, r, nullptr);
  // Where each special line goes: after `place` ordinary lines, the first place from the
  // previous one on whose stamp (+ 32) gives back the row's bytes 2 and 3.
  std::vector<uint32_t> places(alt.Rows());
  std::vector<std::array<uint8_t, kRawLineBytes>> altLines(alt.Rows());
  uint32_t place = 0;
  for (uint32_t k = 0; k < alt.Rows(); ++k) {
    std::array<uint8_t, kRawLineBytes> bytes{};
    for (uint32_t i = 0; i < kRawLineBytes; ++i)
      bytes[i] = static_cast<uint8_t>(exactInt(alt.Get(k, i), 0, 255, rep, "special anti-spoof byte", k));
    if (bytes[0] != 0x01 || bytes[1] != 0x01) noteAltered(rep, "special anti-spoof marker", k);
    const uint32_t wanted = bytes[2] | (bytes[3] << 8);
    uint32_t p = place;
    // p may equal rows, since a special line can follow the last ordinary one. If the rows have
    // raw stamps 100 and 131, a wanted value of 163 gives place 2. Starting from the previous
    // place keeps the special lines in their original order.
    for (; p <= rows; ++p) {
      const uint32_t f = ((p == 0 ? 0u : stamps[p - 1]) + 32u) & 0xFFFFu;
      if (f == wanted) break;
    }
    if (p > rows) {
      noteAltered(rep, "special anti-spoof time stamp", k);
      // Without a matching stamp the line is still sent, at the previous special line's place, and
      // counted as altered.
      p = place;
    }
    places[k] = place = p;
    makeAntiSpoofAltLine(bytes.data(), kLineAntiSpoofAlt, altLines[k].data());
  }

  const size_t start = out->size();
  const uint32_t imageLast = g.at(param::kImageLast);
  out->reserve(start + static_cast<size_t>(rows + alt.Rows()) * kRawLineBytes);
  uint32_t k = 0;
  // k carries over between calls. This works because places never decreases and the main loop asks
  // for each position from 0 to rows in turn, so no special line is skipped.
  auto emitSpecialLines = [&](uint32_t before) {
    for (; k < alt.Rows() && places[k] == before; ++k) {
      if (packed) quantiseForPacking(altLines[k].data(), map, imageLast, bits, rep, k);
      out->insert(out->end(), altLines[k].begin(), altLines[k].end());
      ++rep->specialLines;
    }
  };
  uint8_t line[kRawLineBytes];
  for (uint32_t r = 0; r < rows; ++r) {
    emitSpecialLines(r);
    encodeRow(sd, g, r, line, rep);
    if (packed) quantiseForPacking(line, map, imageLast, bits, rep, r);
    out->insert(out->end(), line, line + kRawLineBytes);
    ++rep->rows;
  }
  emitSpecialLines(rows);
  rep->lines = rep->rows + rep->specialLines;

  // Only the bytes appended by this call are scrambled, as one continuous stream whose key starts
  // afresh from the scrambling word.
  if (options.scramble) scrambleStream(out->data() + start, out->size() - start, options.scramblingWord);
  if (packed) {
    std::vector<uint8_t> packedLines;
    packLines(out->data() + start, out->size() - start, imageLast, bits, &packedLines);
    // Packed lines are shorter than raw ones, so the raw block is cut off again and replaced,
    // keeping whatever the caller had before start.
    out->resize(start);
    out->insert(out->end(), packedLines.begin(), packedLines.end());
    rep->lineLength = packedLineLength(imageLast, bits);
  }
  return true;
}

bool encodeCaptureFile(const std::string& path, const SensorGeometry& g, const RawEncodeOptions& options,
                       std::vector<uint8_t>* out, RawEncodeReport* report, std::string* error) {
  FileSensorDataInputStream in(path);
  if (in.open() != 0) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  SensorData sd;
  if (in.read(sd, kAllBits, nullptr) != 0) {
    if (error) *error = path + " is not a raw capture file";
    return false;
  }
  return encodeCapture(sd, g, options, out, report, error);
}

// Each line becomes its unchanged head, the packed samples up to the last image channel, then the
// remaining channels as whole bytes. bits must divide 8 evenly. *out is replaced, so it must not
// be the buffer that lines points into, and an incomplete last line is dropped.
void packLines(const uint8_t* lines, size_t length, uint32_t lastImageChannel, uint32_t bits,
               std::vector<uint8_t>* out) {
  const uint32_t k = 8 / bits;
  const uint32_t lineLength = packedLineLength(lastImageChannel, bits);
  const uint32_t trailing = kRawLastChannel - lastImageChannel;
  const size_t count = length / kRawLineBytes;
  // The zero fill is needed because the samples are combined into their bytes with OR.
  out->assign(count * lineLength, 0);
  for (size_t n = 0; n < count; ++n) {
    const uint8_t* in = lines + n * kRawLineBytes;
    uint8_t* p = out->data() + n * lineLength;
    std::memcpy(p, in, kRawLineHeadBytes);
    for (uint32_t c = 0; c <= lastImageChannel; ++c) {
      const uint32_t sample = in[kRawLineHeadBytes + c] >> (8 - bits);
      // The lower channel takes the lower bits: with 4 bits, channel bytes 0xAB and 0xCD leave 0xA
      // and 0xC, which share the byte 0xCA.
      p[kRawLineHeadBytes + c / k] |= static_cast<uint8_t>(sample << ((c % k) * bits));
    }
    std::memcpy(p + lineLength - trailing, in + kRawLineHeadBytes + lastImageChannel + 1, trailing);
  }
}

}  // namespace zel::sim
