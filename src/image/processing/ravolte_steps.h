// SPDX-License-Identifier: LGPL-2.1-or-later
// The steps of the flex processor's image build, exposed one by one for tests: the line
// rebuild, finger bands, darkness, direction, row times with the gap line, assembly, the
// unfold of the segments, the copy out of the canvas and the mapping of the result flags.
// Lines are 292-byte rebuilt lines; "line byte j" of the 266 image bytes is byte 6 + j.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

class SensorData;

namespace ravolte {

constexpr int kLineBytes = 292;
constexpr int kImageOffset = 6;
constexpr uint32_t kImageColumns = 266;
constexpr uint32_t kMaxLines = 4000;
constexpr uint32_t kTick = 500;
constexpr uint32_t kResultCapacity = 160000;
constexpr uint32_t kMaxRowsOut = 400;

// One row of the geometry table.
struct Geometry {
  int32_t w0, w1, s1, s2, g, p5, o, p7;
  int32_t gap0() const { return (w1 - s1) / 2 - o; }
};
// The row of a flexVersion (versions not listed use the default row).
const Geometry& geometryFor(uint32_t flexVersion);

// Round(a * b / c), halves away from zero, in 64 bits; -1 when c is 0.
int64_t mulDiv(int64_t a, int64_t b, int64_t c);

// The 292-byte line of every image row (at most maxLines). False when the image channel does
// not have the 266 columns the line holds: a played-back capture of another shape never
// writes past a line. Per-row channels shorter than the image read as -128.
bool rebuildLines(const SensorData& sd, uint32_t maxLines, std::vector<uint8_t>* lines);

// The rows the finger covers in a band of columns [firstColumn, endColumn) of the line bytes.
struct FingerRows {
  bool found = false;
  int32_t end = 0;
  int32_t start = 0;
};
FingerRows findFingerRows(const uint8_t* lines, uint32_t rows, uint32_t stride, uint32_t firstColumn,
                          uint32_t endColumn);

// Mean darkness of the last 10 lines in 20-bit fixed point (main segment columns 50 ... 199
// of the line bytes, or 0 ... 149 when the direction is not 0); 0 with fewer than 10 lines.
int32_t darkness(const uint8_t* lines, uint32_t rows, uint32_t direction);

// Direction 0, 1 or 2 made definite where the bands or the rows tell (2 stays 2 otherwise).
uint32_t detectDirection(const uint8_t* lines, uint32_t rows, uint32_t direction, const FingerRows& a,
                         const FingerRows& b);

// Row times from the lines' stamps, relative and rising, in processing order (reversed when
// the direction is 0), and the gap line (0 when there is none).
struct RowTimes {
  std::vector<uint32_t> times;
  int32_t gapLine = 0;
};
RowTimes rowTimes(const uint8_t* lines, uint32_t rows, uint32_t direction, int32_t bandStart, int32_t bandEnd);

// Band trimming at the gap line.
void trimAtGap(int32_t gap, int32_t* end, int32_t* start);

// Lines first ... last (either order), 266 bytes each in sensor column order, bottom-up when
// the direction is 0.
std::vector<uint8_t> assembleRows(const uint8_t* lines, int32_t first, int32_t last, uint32_t direction);

// One row of 266 bytes unfolded into 400: the main segment, the centre gap, the side
// segments read backwards with their gap, white up to 400.
void unfoldRow(const uint8_t* row, const Geometry& geometry, uint8_t* out);

// Up to 400 canvas rows copied out (direction 1 keeps the last ones, flipped both ways for
// every other direction). Empty when the rows do not fit the result's capacity.
struct Built {
  int32_t rows = 0;
  int32_t columns = 200;
  std::vector<uint8_t> image;
};
Built copyOut(const uint8_t* canvas, uint32_t canvasRows, uint32_t canvasColumns, uint32_t direction);

// The core's result word merged into the build's result flags.
uint32_t mergeCoreResult(uint32_t flags, uint32_t word, uint32_t direction);

// The build's result flags as quality flags, given the capture's SwipeDirection; *reject is
// set for a negative result.
uint32_t qualityFlagsOf(uint32_t flags, uint32_t swipeDirection, bool* reject);

}  // namespace ravolte
}  // namespace zel
