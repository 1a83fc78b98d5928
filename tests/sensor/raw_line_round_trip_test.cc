// SPDX-License-Identifier: LGPL-2.1-or-later
// Captures of the swipe simulator, encoded into the raw lines a sensor sends and parsed back:
// the parse gives back the capture, for every profile and for the sensor variants the
// parameters allow (mirrored, reversed polarity, scrambled, packed).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "raw_line_fixture.h"
#include "sensor/line_descrambler.h"
#include "sensor/raw_line_parser.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/line_scrambler.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"

namespace zel {
namespace {

using test::Parsed;
using test::parseStream;
using test::parserSensor;
using test::sameCapture;

// Simulates swipes over one shared finger model, encodes each capture into raw lines, parses the
// stream and expects the same capture back. For the comparison to hold, the geometry given to the
// encoder, the sensor given to the parser and the parameters stored in the capture must agree.
// Packed streams lose low bits, so they are compared only after one trip through the parser. The
// last test runs the scrambler and descrambler against each other without any lines.
const sim::FingerModel& model() {
  // The lambda runs once, on the first call, and later captures reuse its result; the fixed seed
  // gives each run the same synthesis options.
  static const sim::FingerModel m = [] {
    sim::SynthesisOptions options;
    options.seed = 11;
    sim::FingerModel built;
    std::string error;
    EXPECT_TRUE(sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &built, &error)) << error;
    return built;
  }();
  return m;
}

SensorData simulated(const std::string& profile, uint16_t flexTapeID = 4) {
  sim::SwipeDescription d;
  EXPECT_TRUE(sim::profileByName(profile, &d)) << profile;
  // Set after profileByName has filled the description, so that the caller's value is the one that
  // stays. The default of 4 matches the geometry the tests use, and sameCapture compares it.
  d.flexTapeID = flexTapeID;
  SensorData sd;
  sim::fillSensorData(sim::simulateSwipe(model(), d), &sd);
  return sd;
}

TEST(RawLineRoundTrip, EveryProfileComesBackAsItWasSimulated) {
  for (const std::string& profile : sim::profileNames()) {
    SCOPED_TRACE(profile);
    const SensorData sd = simulated(profile);
    const sim::SensorGeometry g = sim::kx7Geometry(4);
    std::vector<uint8_t> stream;
    sim::RawEncodeReport report;
    std::string why;
    ASSERT_TRUE(sim::encodeCapture(sd, g, {}, &stream, &report, &why)) << why;
    // The encoder must not have altered a value to fit it into a line, or the comparison below
    // could not succeed.
    EXPECT_EQ(report.alteredValues, 0u) << report.firstAlteration;
    // With no special lines and no packing, each row is exactly one line: 100 rows would make
    // 29200 bytes.
    EXPECT_EQ(stream.size(), static_cast<size_t>(sd.ImageRows()) * kRawLineBytes);
    Parsed parsed;
    parseStream(parserSensor(g), stream, 0, &parsed);
    ASSERT_EQ(parsed.status, 103);
    EXPECT_EQ(parsed.data.parsedLength, stream.size());
    EXPECT_TRUE(sameCapture(parsed.sd, sd));
  }
}

// The sensor variants the parameters select, each on a capture with special anti-spoof lines
// in it (after the first line, in the middle and after the last).
TEST(RawLineRoundTrip, SensorVariantsGiveBackTheCapture) {
  struct Variant {
    const char* name;
    uint16_t flexTapeID;
    bool mirrored;
    bool reversedPolarity;
    bool scrambled;
    // Can be wider than the 16-bit parameter, which is why it is also handed to the sensor
    // directly.
    uint32_t word;
  };
  const Variant variants[] = {
      {"FlexTapeID 6", 6, false, false, false, 0},
      {"mirrored", 4, true, false, false, 0},
      {"reversed polarity", 4, false, true, false, 0},
      {"mirrored, reversed polarity", 4, true, true, false, 0},
      {"scrambled", 4, false, false, true, 0x5A},
      {"scrambled with a four-byte word", 4, true, false, true, 0x81F3C407u},
  };
  SensorData base = simulated("fast");
  const uint32_t rows = base.ImageRows();
  // Keeps the three positions 1, rows / 2 and rows apart from each other.
  ASSERT_GT(rows, 10u);
  // Each entry is the number of ordinary lines before the special line, so after[k] - 1 is the row
  // whose stamp it takes.
  const uint32_t after[] = {1, rows / 2, rows};
  AntiSpoof& alt = base.AntiSpoofAltData();
  alt.SetSize(3, kRawLineBytes);
  for (uint32_t k = 0; k < 3; ++k) {
    // The pattern differs between rows, and its first four columns are then replaced by the head
    // the parser is expected to store.
    for (uint32_t i = 0; i < kRawLineBytes; ++i) alt.Set(k, i, static_cast<float>((i * 3 + k * 50) % 256));
    // Stamp 1000 gives 1032 = 0x0408, so byte 2 is 8 and byte 3 is 4. Masking each byte drops a
    // carry beyond 16 bits, as the counter does.
    const uint32_t f = static_cast<uint32_t>(base.TimeStampAt(after[k] - 1)) / 16 + 32;
    alt.Set(k, 0, 1);
    alt.Set(k, 1, 1);
    alt.Set(k, 2, static_cast<float>(f & 0xFF));
    alt.Set(k, 3, static_cast<float>((f >> 8) & 0xFF));
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    SensorData sd = base;
    sim::SensorGeometry g = sim::kx7Geometry(v.flexTapeID);
    sd.SetFlexTapeID(v.flexTapeID);
    // The parser's sensor takes its parameters from g and sameCapture compares them, so the
    // expected capture needs the same table.
    for (uint32_t i = 0; i < kSensorParameterCount; ++i) sd.SetParameter(i, g.parameters[i]);
    g.set(param::kImageMirrored, v.mirrored ? 1 : 0);
    g.set(param::kPolarityReversed, v.reversedPolarity ? 1 : 0);
    g.set(param::kDataEncryption, v.scrambled ? 1 : 0);
    g.set(param::kEncryptionValue, static_cast<uint16_t>(v.word));
    // The copy above was made before these four parameters changed in g, so they have to be
    // written to the capture again.
    sd.SetParameter(param::kImageMirrored, g.at(param::kImageMirrored));
    sd.SetParameter(param::kPolarityReversed, g.at(param::kPolarityReversed));
    sd.SetParameter(param::kDataEncryption, g.at(param::kDataEncryption));
    sd.SetParameter(param::kEncryptionValue, g.at(param::kEncryptionValue));
    // The parse of a mirrored sensor marks its image as reversed, and sameCapture checks that
    // flag.
    sd.ImageData().setReversed(v.mirrored);
    std::vector<uint8_t> stream;
    sim::RawEncodeReport report;
    ASSERT_TRUE(sim::encodeCapture(sd, g, {v.scrambled, v.word}, &stream, &report));
    EXPECT_EQ(report.alteredValues, 0u) << report.firstAlteration;
    EXPECT_EQ(report.specialLines, 3u);
    RawLineSensor sensor = parserSensor(g);
    // The parameter kept only the low 16 bits, 0xC407 of 0x81F3C407; without the full word the
    // four-byte variant would be descrambled with the wrong key.
    sensor.scramblingWord = v.word;
    Parsed parsed;
    parseStream(sensor, stream, 0, &parsed);
    ASSERT_EQ(parsed.status, 103);
    EXPECT_EQ(parsed.data.specialLines, 3u);
    EXPECT_TRUE(sameCapture(parsed.sd, sd));
    EXPECT_NE(parsed.log.find(v.scrambled ? "encryption enabled\r\n" : "encryption disabled\r\n"), std::string::npos);
  }
}

// Packing keeps only the top bits of a sample, so a simulated capture does not survive it
// as it is; what a packed stream parses into does, and encodes into the same stream again.
TEST(RawLineRoundTrip, PackedStreamsReachAFixedPoint) {
  const SensorData sd = simulated("normal");
  for (uint16_t bits : {1, 2, 4}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    sim::SensorGeometry g = sim::kx7Geometry(4);
    g.set(param::kBitsPerImageSample, bits);
    const uint32_t lineLength = packedLineLength(g.at(param::kImageLast), bits);
    std::vector<uint8_t> first;
    sim::RawEncodeReport report;
    ASSERT_TRUE(sim::encodeCapture(sd, g, {}, &first, &report));
    EXPECT_GT(report.alteredValues, 0u);
    EXPECT_EQ(report.lineLength, lineLength);
    ASSERT_EQ(first.size(), static_cast<size_t>(sd.ImageRows()) * lineLength);

    // Sized for the unpacked lines, 292 bytes a row, and separate from the packed input.
    std::vector<uint8_t> buffer(static_cast<size_t>(sd.ImageRows()) * kRawLineBytes);
    Parsed parsed;
    // Filled in by hand because parseStream describes plain streams only. Here length counts
    // packed bytes.
    parsed.data.buffer = buffer.data();
    parsed.data.bufferLength = static_cast<uint32_t>(buffer.size());
    parsed.data.packed = first.data();
    parsed.data.packedBufferLength = static_cast<uint32_t>(first.size());
    parsed.data.length = static_cast<uint32_t>(first.size());
    parsed.data.packedLineLength = lineLength;
    parsed.data.bitsPerSample = bits;
    parsed.status = processPrintData(parserSensor(g), parsed.data, &parsed.sd, &parsed.log);
    ASSERT_EQ(parsed.status, 103);
    EXPECT_EQ(parsed.sd.ImageRows(), sd.ImageRows());
    EXPECT_EQ(parsed.data.parsedLength, buffer.size());

    std::vector<uint8_t> second;
    ASSERT_TRUE(sim::encodeCapture(parsed.sd, g, {}, &second, &report));
    // Samples that have been unpacked once survive packing: at 4 bits, 0x57 packs to 5 and unpacks
    // to 0x57 again.
    EXPECT_EQ(report.alteredValues, 0u) << report.firstAlteration;
    EXPECT_EQ(second, first);
  }
}

TEST(LineDescrambler, UndoesTheSensorsScramblingForAnyLengthAndWord) {
  std::mt19937 rng(7);
  // Lengths just below, at and just above the 16-byte block, a block followed by a shorter rest,
  // and whole raw lines, the last with one odd byte added.
  const size_t lengths[] = {0, 1, 2, 15, 16, 17, 30, 292, 3 * 292 + 1};
  const uint32_t words[] = {0, 1, 0x80, 0xFF, 0x12345678u, 0xFFFFFFFFu};
  for (size_t length : lengths) {
    for (uint32_t word : words) {
      SCOPED_TRACE("length " + std::to_string(length) + " word " + std::to_string(word));
      std::vector<uint8_t> plain(length);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> bytes = plain;
      sim::scrambleStream(bytes.data(), bytes.size(), word);
      if (length >= 16 && word != 0) {
        EXPECT_NE(bytes, plain);
      }
      // Length 0 is even and so never gets here, which keeps back() off an empty vector.
      if (length % 2 == 1) {
        EXPECT_EQ(bytes.back(), plain.back()) << "an odd last byte is left alone";
      }
      descrambleStream(bytes.data(), bytes.size(), word);
      EXPECT_EQ(bytes, plain);
    }
  }
  // A wrong word spoils every word of the first block (each takes the key); a changed
  // scrambled word also changes the next block's key, so the error runs on into it.
  std::vector<uint8_t> plain(64, 0x5A);
  std::vector<uint8_t> bytes = plain;
  sim::scrambleStream(bytes.data(), bytes.size(), 0x11);
  std::vector<uint8_t> wrongWord = bytes;
  descrambleStream(wrongWord.data(), wrongWord.size(), 0x12);
  // The first block is eight two-byte words, and each is compared by itself, since one comparison
  // of 16 bytes would pass with a single wrong word.
  for (size_t w = 0; w < 8; ++w)
    EXPECT_NE(0, std::memcmp(wrongWord.data() + 2 * w, plain.data() + 2 * w, 2)) << "word " << w;
  // The remaining 48 bytes come out right because later blocks take their key from scrambled
  // bytes, which are intact here.
  EXPECT_EQ(0, std::memcmp(wrongWord.data() + 16, plain.data() + 16, 48));
  std::vector<uint8_t> flipped = bytes;
  flipped[2] ^= 0x01;  // scrambled word 1 of block 0 feeds the next key
  descrambleStream(flipped.data(), flipped.size(), 0x11);
  EXPECT_NE(0, std::memcmp(flipped.data() + 16, plain.data() + 16, 16));
}

}  // namespace
}  // namespace zel
