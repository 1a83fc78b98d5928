// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw scan-line encoder: a capture (SensorData) and the sensor's geometry turned into the
// stream of 292-byte raw lines a sensor sends, the exact inverse of the host's raw line
// parser: parsing the stream with the same parameters gives the capture back.
//
//   const SensorGeometry g = kx7Geometry(4);
//   std::vector<uint8_t> stream;  RawEncodeReport report;  std::string why;
//   if (!encodeCapture(sd, g, {}, &stream, &report, &why)) ...  // shapes do not fit g
//   // report.alteredValues == 0: every value went into the stream as it is
//
//   encodeCaptureFile("swipe.zel", g, {}, &stream, &report, &why);  // any raw capture file
//
// Ordinary line: 0x01, 0xFE, the time stamp (timeStampData / 16, 16-bit little-endian), then
// the channels at their parameter offsets (image, rate, calibration and inline anti-spoof as
// value * polarity + 128, gains as bytes, the ADC offset as (value + p74) * p60 split over
// p47 (low) and p48 (high); with p34 set image column j goes to channel p11 - j). Channels
// no parameter names are 0. The markers 0x01, 0xFE keep an ordinary line from ever reading
// as a special one (those start 0x01, 0x01).
//
// Special anti-spoof lines (rows of antiSpoofAltData, 292 raw bytes each): the parser
// overwrites bytes 2 and 3 with the time stamp of the ordinary line before it plus 32
// (low byte, high byte), so the encoder puts each one after the first ordinary line whose
// stamp gives back the row's bytes 2 and 3 (keeping their order; before every ordinary line
// when those bytes read 32, the value with no line before). Such a line goes out as 0x01,
// 0x01, 0x03, 0x00 and the row's bytes 4 .. 291.
//
// Restart lines never survive a parse, so a capture has none; makeRestartLine builds one for
// streams put together by hand.
//
// Packed samples (p85 = 1, 2 or 4): after the lines are made, each is packed as the host
// unpacks it (channels 0 .. p11 at p85 bits, least significant first; the channels after
// p11 at the end of the packed line). A sample keeps only its top p85 bits, so values whose
// low bits differ from the unpacked fill count as altered. Scrambling (options) comes after
// the lines are made and before packing; a stream cannot be both (the host unpacks before it
// descrambles, which only works on unpacked streams).
//
// Values the stream cannot carry (fractions, values out of a byte, a stamp that is not a
// multiple of 16, special rows that no stamp explains, a missing per-row channel) are
// rounded, clamped or filled with 0 and counted in the report; the first is described.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/sensor_geometry.h"

namespace zel {
class SensorData;
}

namespace zel::sim {

struct RawEncodeOptions {
  // Scramble the whole stream as a sensor with data encryption on does (line_scrambler.h).
  // The host descrambles with its encryption value (parameter 65) as the word.
  bool scramble = false;
  uint32_t scramblingWord = 0;
};

struct RawEncodeReport {
  uint32_t lines = 0;         // lines written: ordinary plus special
  uint32_t rows = 0;          // ordinary lines
  uint32_t specialLines = 0;  // anti-spoof lines
  uint32_t lineLength = kRawLineBytes;  // bytes per line in the stream (less when packed)
  uint32_t alteredValues = 0;
  std::string firstAlteration;
};

// False (with *error) when the geometry cannot be written (checkLineParameters fails, or two
// readings share a channel) or the capture's image, rate or calibration columns differ from
// the geometry's. The stream is appended to *out.
bool encodeCapture(const SensorData& sd, const SensorGeometry& g, const RawEncodeOptions& options,
                   std::vector<uint8_t>* out, RawEncodeReport* report = nullptr, std::string* error = nullptr);

// Reads a raw capture file and encodes it. False with a reason when it does not read or fit.
bool encodeCaptureFile(const std::string& path, const SensorGeometry& g, const RawEncodeOptions& options,
                       std::vector<uint8_t>* out, RawEncodeReport* report = nullptr,
                       std::string* error = nullptr);

// Pieces for streams put together by hand (tests): one ordinary line from row `row` of the
// capture, a restart line, a special anti-spoof line of the given type (3 or 4) from 292
// bytes. REQUIRES for encodeRow: a geometry encodeCapture accepts.
void encodeRow(const SensorData& sd, const SensorGeometry& g, uint32_t row, uint8_t* line,
               RawEncodeReport* report = nullptr);
void makeRestartLine(uint8_t* line);
void makeAntiSpoofAltLine(const uint8_t* bytes, uint8_t type, uint8_t* line);

// True when the geometry can be written; *why names what is wrong otherwise.
bool checkEncoderGeometry(const SensorGeometry& g, std::string* why = nullptr);

// Packs whole 292-byte lines (length / 292 of them) into packed lines of `bits` per image
// sample; the packed line length is packedLineLength(lastImageChannel, bits), and padding
// between the samples and the trailing channels is 0. REQUIRES: isPackedSampleWidth(bits),
// lastImageChannel <= 287.
void packLines(const uint8_t* lines, size_t length, uint32_t lastImageChannel, uint32_t bits,
               std::vector<uint8_t>* out);

}  // namespace zel::sim
