// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ravolte_steps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "image/processing/ravolte_core.h"
#include "image/sensor_data.h"

namespace zel::ravolte {

namespace {

// Provides the work before and after the core. rebuildLines packs sensor data into lines of fixed
// layout, and the functions that find the finger rows, darkness, direction and row times read that
// layout back. assembleRows and unfoldRow then lay out the core's input, with the gaps between
// segments filled in white. Once the core has run, copyOut crops and turns the canvas, and the two
// flag functions translate the result word. Nothing is kept between calls, so the order is set by
// what each step needs from the one before.
constexpr Geometry kGeometry[] = {
    {200, 200, 64, 0, 0, 8, 32, 5},    // 0
    {200, 200, 32, 32, 64, 6, 49, 500},  // default (1 and all others)
    {200, 200, 32, 32, 64, 8, 49, 0},  // 2
    {200, 200, 32, 32, 96, 8, 65, 0},  // 3
    {200, 200, 32, 32, 1, 8, 16, 0},   // 4
    {200, 200, 32, 32, 1, 6, 16, 0},   // 5
    {200, 200, 32, 32, 1, 6, 16, 0},   // 6
    {200, 200, 32, 32, 1, 8, 16, 0},   // 7
};

// Round half away from zero, + 128, clamped to a byte; NaN counts as 0.
inline uint8_t sensorByte(float value) {
  // NaN is the one value that differs from itself; it has to go before the cast to int.
  float v = value == value ? value : 0.0f;
  v = std::clamp(v, -128.0f, 127.0f);
  const float truncated = static_cast<float>(static_cast<int>(v));
  const float fraction = v - truncated;
  // -3.5 splits into -3 and -0.5 and rounds to -4, byte 124. The upper limit of 127 keeps the sum
  // at 255 or less.
  const float step = fraction >= 0.5f ? 1.0f : (fraction <= -0.5f ? -1.0f : 0.0f);
  return static_cast<uint8_t>(static_cast<int>(truncated + step) + 128);
}

// The limits keep the value within int64_t, since casting a larger one would be undefined.
inline int64_t truncated(float value) {
  if (!(value == value)) return 0;
  return static_cast<int64_t>(std::clamp(static_cast<double>(value), -1.0e12, 1.0e12));
}

inline const uint8_t* imageBytes(const uint8_t* lines, uint32_t line) {
  return lines + static_cast<size_t>(line) * kLineBytes + kImageOffset;
}

}  // namespace

// Versions above 7 share row 1, so the index stays inside the table.
const Geometry& geometryFor(uint32_t flexVersion) {
  return flexVersion <= 7 ? kGeometry[flexVersion] : kGeometry[1];
}

// Computes a * b / c rounded to nearest, halves away from zero: mulDiv(-7, 1, 2) is -(8 / 2) = -4.
// A zero divisor gives -1, and a * b has to fit in int64_t.
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return -1;
  const int64_t p = a * b;
  const bool negative = (p < 0) != (c < 0);
  const int64_t q = (std::llabs(p) + std::llabs(c) / 2) / std::llabs(c);
  return negative ? -q : q;
}

bool rebuildLines(const SensorData& sd, uint32_t maxLines, std::vector<uint8_t>* lines) {
  const Image& image = sd.ImageData();
  if (image.Cols() != kImageColumns) return false;
  const uint32_t rows = std::min(image.Rows(), maxLines);
  lines->assign(static_cast<size_t>(rows) * kLineBytes, 0);
  // The staging line is reused row to row, so the bytes no row writes keep the earlier
  // values; those start as zero.
  std::array<uint8_t, kLineBytes> staging{};
  staging[0] = 1;
  staging[1] = 254;
  for (uint32_t r = 0; r < rows; ++r) {
    // Time is stored in units of 16, which rowTimes multiplies back. The 16 bits kept wrap every
    // 65536 * 16 = 0x100000, and rowTimes has to undo that as well.
    const int64_t stamp = truncated(sd.TimeStampAt(r) + 0.5f) >> 4;
    staging[2] = static_cast<uint8_t>(stamp & 0xFF);
    staging[3] = static_cast<uint8_t>((stamp >> 8) & 0xFF);
    staging[4] = sensorByte(sd.S0At(r));
    staging[5] = sensorByte(sd.S1At(r));
    const float* pixels = image.RowData(r);
    uint8_t* out = staging.data() + kImageOffset;
    // Columns are mirrored and levels inverted: sensor value 0 is byte 128 and is stored as 127.
    // assembleRows undoes the mirroring but not the inversion.
    for (uint32_t c = 0; c < kImageColumns; ++c) out[c] = static_cast<uint8_t>(255 - sensorByte(pixels[kImageColumns - 1 - c]));
    out += kImageColumns;
    *out++ = sensorByte(sd.RateGainAt(r));
    *out++ = sensorByte(sd.ImageGainAt(r));
    const int64_t offset = truncated(sd.AdcOffsetAt(r) + 0.5f);
    *out++ = static_cast<uint8_t>(offset & 0xFF);
    *out++ = static_cast<uint8_t>((offset >> 8) & 0xFF);
    // The four bytes between these two fills are the ones left unwritten.
    std::fill(out, out + 4, uint8_t{0});
    std::fill(out + 8, out + 12, uint8_t{0});
    std::memcpy(lines->data() + static_cast<size_t>(r) * kLineBytes, staging.data(), kLineBytes);
  }
  return true;
}

FingerRows findFingerRows(const uint8_t* lines, uint32_t rows, uint32_t stride, uint32_t firstColumn,
                          uint32_t endColumn) {
  FingerRows out;
  if (endColumn <= firstColumn || rows < 1 || endColumn > kImageColumns) return out;
  const uint32_t width = endColumn - firstColumn;
  int64_t sum = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* p = lines + static_cast<size_t>(r) * stride + kImageOffset;
    for (uint32_t c = firstColumn; c < endColumn; ++c) sum += p[c];
  }
  const int64_t mean = mulDiv(sum, 1, static_cast<int64_t>(rows) * width);
  std::vector<int64_t> v(rows);
  int64_t largest = std::numeric_limits<int64_t>::min(), smallest = std::numeric_limits<int64_t>::max();
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* p = lines + static_cast<size_t>(r) * stride + kImageOffset;
    int64_t s = 0;
    for (uint32_t c = firstColumn; c < endColumn; ++c) s += (p[c] - mean) * (p[c] - mean);
    v[r] = s / width;
    largest = std::max(largest, v[r]);
    smallest = std::min(smallest, v[r]);
  }
  // The smoothing radius is five percent of the lines, made even and at least 3: 1000 lines give
  // 50, 500 give 24.
  const int64_t k = std::max<int64_t>(mulDiv(rows, 5, 100) & ~int64_t{1}, 3);
  const int64_t n = rows;
  // In place: entries before i are already smoothed.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t lo = std::max<int64_t>(0, i - k), hi = std::min<int64_t>(n - 1, i + k);
    int64_t s = 0;
    for (int64_t j = lo; j <= hi; ++j) s += v[j];
    v[i] = s / (hi - lo + 1);
  }
  // Taken from the values before smoothing. A spread below 501 means no finger, and found keeps
  // its initial value.
  const int64_t range = largest - smallest;
  if (range < 501) return out;
  out.found = true;
  out.end = static_cast<int32_t>(n - 1);
  int64_t m = 0;
  for (int64_t i = n - k - 1; i >= 1; --i) {
    // The rise over k lines as a percentage of the range: with a range of 2000, a rise of 200
    // gives 10 and sets the end. If the rise falls more than 5 points below its best before
    // reaching 10, the search stops and the end stays at the last line.
    const int64_t d = mulDiv(v[i] - v[i + k], 100, range);
    if (d >= 10) {
      out.end = static_cast<int32_t>(i);
      break;
    }
    if (d > m) m = d;
    else if (m - d > 5) break;
  }
  out.start = 0;
  return out;
}

// Averages 128 - byte over 150 columns of the last ten lines, with 20 fraction bits as the droop
// correction in normalise expects. Fewer than ten lines give 0.
int32_t darkness(const uint8_t* lines, uint32_t rows, uint32_t direction) {
  if (rows < 10) return 0;
  const uint32_t first = direction != 0 ? 0 : 50;
  int64_t sum = 0;
  for (uint32_t r = rows - 10; r < rows; ++r) {
    const uint8_t* p = imageBytes(lines, r);
    for (uint32_t c = first; c < first + 150; ++c) sum += 128 - p[c];
  }
  return static_cast<int32_t>(mulDiv(sum, int64_t{1} << 20, 150 * 10));
}

// Passes 0 and 1 through and works the direction out when it is 2. Band ends more than 15 lines
// apart settle it; otherwise the lines of both segments are matched against each other and vote.
uint32_t detectDirection(const uint8_t* lines, uint32_t rows, uint32_t direction, const FingerRows& a,
                         const FingerRows& b) {
  if (direction > 2) return 0;
  if (direction != 2) return direction;
  const int32_t apart = b.end - a.end;
  if (apart > 15) return 0;
  if (apart < -15) return 1;

  // Row matching: the side segment (line bytes 200 ... 265, sensor columns 65 ... 0) against
  // the main segment's facing stretch (sensor column 198 - s faces side pixel s) at the
  // candidate line shifts. A positive shift means the main saw the pattern first.
  static constexpr int kShifts[] = {-20, -16, -12, -9, -7, -5, -4, -3, -2, -1, 1, 2,
                                    3,   4,   5,   6,  7,  9,  12, 16, 20, 28, 36, 50};
  constexpr int kShiftCount = static_cast<int>(sizeof kShifts / sizeof kShifts[0]);
  const int32_t lo = std::min(a.start, a.end), hi = std::max(a.start, a.end);
  const int32_t count = hi - lo + 1;
  // The sample comes from the middle of the band and needs 40 lines: a band of 150 gives 50, while
  // one of 139 gives 39 and leaves the direction at 2.
  int32_t take = count >= 200 ? 100 : count - 100;
  if (take < 40) return 2;
  const int32_t first = lo + (count - take) / 2;
  // Sensor column c sits at line byte 265 - c.
  auto pixel = [&](int32_t line, int c) { return static_cast<int>(imageBytes(lines, static_cast<uint32_t>(line))[265 - c]); };
  std::vector<std::array<int64_t, kShiftCount>> score(static_cast<size_t>(take));
  for (int32_t i = 0; i < take; ++i) {
    const int32_t line = first + i;
    for (int s = 0; s < kShiftCount; ++s) {
      const int32_t other = line + kShifts[s];
      int64_t best = std::numeric_limits<int64_t>::max();
      // A shift that leaves the capture keeps the largest value as its score, which the smoothing
      // below skips.
      if (other >= 0 && other < static_cast<int32_t>(rows)) {
        // Trying two columns to either side allows for a small sideways offset between the
        // segments.
        for (int off = -2; off <= 2; ++off) {
          int64_t sad = 0;
          for (int px = 4; px <= 60; ++px) {
            // unfoldRow also leaves this column out, between the two side parts, when s1 is 32.
            if (px == 32) continue;
            sad += std::abs(pixel(line, 198 - px + off) - pixel(other, px));
          }
          best = std::min(best, sad);
        }
      }
      score[static_cast<size_t>(i)][static_cast<size_t>(s)] = best;
    }
  }
  int positive = 0, negative = 0;
  for (int32_t i = 0; i < take; ++i) {
    std::array<int64_t, kShiftCount> smooth{};
    int64_t total = 0;
    int bestShift = -1;
    for (int s = 0; s < kShiftCount; ++s) {
      int64_t sum = 0;
      int n = 0;
      for (int32_t j = std::max(0, i - 2); j <= std::min(take - 1, i + 2); ++j)
        if (score[static_cast<size_t>(j)][static_cast<size_t>(s)] != std::numeric_limits<int64_t>::max())
          sum += score[static_cast<size_t>(j)][static_cast<size_t>(s)], ++n;
      smooth[static_cast<size_t>(s)] = n > 0 ? sum / n : std::numeric_limits<int64_t>::max();
      if (n > 0) total += smooth[static_cast<size_t>(s)];
      if (n > 0 && (bestShift < 0 || smooth[static_cast<size_t>(s)] < smooth[static_cast<size_t>(bestShift)])) bestShift = s;
    }
    // To vote, the best shift must score at most four fifths of the mean. With 24 shifts adding up
    // to 24000 the mean is 1000, so 800 still counts and 801 does not.
    if (bestShift < 0) continue;
    // Only a clear minimum counts: well below the mean score of the row.
    if (smooth[static_cast<size_t>(bestShift)] * 5 * kShiftCount > total * 4) continue;
    (kShifts[bestShift] > 0 ? positive : negative) += 1;
  }
  if (positive > negative) return 0;
  if (negative > positive) return 1;
  // A tied vote falls back on which band ends first, without the 15 line margin.
  return b.end < a.end ? 1 : 0;
}

RowTimes rowTimes(const uint8_t* lines, uint32_t rows, uint32_t direction, int32_t bandStart, int32_t bandEnd) {
  RowTimes out;
  if (rows == 0) return out;
  std::vector<int64_t> t(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    const uint8_t* line = lines + static_cast<size_t>(i) * kLineBytes;
    t[i] = (static_cast<int64_t>(line[3]) * 256 + line[2]) * 16;
  }
  auto next = [](int64_t previous) { return (previous + kTick) & ~int64_t{0xF}; };
  // Repairs a last line that runs backwards before the loop can take it for a wrap of the counter.
  if (rows >= 2 && t[rows - 1] < t[rows - 2]) t[rows - 1] = next(t[rows - 2]);
  int64_t offset = 0;
  std::vector<int64_t> T(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    if (i > 0 && t[i] <= t[i - 1]) {
      // A time that does not rise is a wrap if the line before was within 1017 of 0x100000; from
      // then on a full period is added. Otherwise the stamp is replaced by one about a tick after
      // its predecessor, and later lines are compared with that value.
      if (t[i - 1] >= 0xFFC07) offset += 0x100000;
      else t[i] = next(t[i - 1]);
    }
    T[i] = (t[i] + offset + 16) / kTick * kTick;
  }
  // The gap line, in line order.
  const int64_t bandRise = static_cast<int64_t>((bandEnd - bandStart) / 100) * kTick;
  for (uint32_t i = 1; i + 1 < rows; ++i) {
    const int64_t rise = T[i] - T[i - 1];
    // In the first quarter a fixed limit of 1501 applies instead of the band's. Later matches
    // overwrite earlier ones, so the last gap is reported.
    const bool early = i < rows / 4;
    if ((early && rise >= 1501) || (!early && rise > bandRise)) out.gapLine = static_cast<int32_t>(i);
  }
  // Direction 0 processes the lines from the last to the first. The reversed times then fall, and
  // the subtraction below turns them into times rising from 0.
  if (direction == 0) std::reverse(T.begin(), T.end());
  const bool rising = T[rows - 1] >= T[0];
  out.times.resize(rows);
  for (uint32_t i = 0; i < rows; ++i)
    out.times[i] = static_cast<uint32_t>(rising ? T[i] - T[0] : T[0] - T[i]);
  return out;
}

// Cuts the band at a gap near one of its ends. For a band of 0 to 400, a gap at 350 becomes the
// new end, one at 60 the new start, and one at 200 changes nothing. A gap on or outside the ends
// is ignored.
void trimAtGap(int32_t gap, int32_t* end, int32_t* start) {
  if (!(*end > gap && gap > *start)) return;
  const int32_t length = *end - *start;
  if (gap > 3 * length / 4) *end = gap;
  else if (gap < length / 4) *start = gap;
}

// Direction 0 puts the last line first, the same order in which rowTimes returns its times.
std::vector<uint8_t> assembleRows(const uint8_t* lines, int32_t first, int32_t last, uint32_t direction) {
  const int32_t lo = std::min(first, last), hi = std::max(first, last);
  const int32_t count = hi - lo + 1;
  std::vector<uint8_t> rows(static_cast<size_t>(count) * kImageColumns);
  for (int32_t k = 0; k < count; ++k) {
    const uint8_t* line = lines + static_cast<size_t>(lo + k) * kLineBytes;
    const int32_t row = direction == 0 ? count - 1 - k : k;
    uint8_t* out = rows.data() + static_cast<size_t>(row) * kImageColumns;
    for (uint32_t j = 0; j < kImageColumns; ++j) out[j] = line[kImageOffset + kImageColumns - 1 - j];
  }
  return rows;
}

void unfoldRow(const uint8_t* row, const Geometry& g, uint8_t* out) {
  int32_t at = 0;
  auto put = [&](uint8_t v) {
    // at keeps counting past the end of the row, so surplus bytes are dropped rather than written
    // outside out.
    if (at < static_cast<int32_t>(kUnfoldedColumns)) out[at] = v;
    ++at;
  };
  auto byteAt = [&](int32_t offset) {
    return offset >= 0 && offset < static_cast<int32_t>(kImageColumns) ? row[offset] : uint8_t{255};
  };
  for (int32_t i = 0; i < g.w0; ++i) put(byteAt(static_cast<int32_t>(kImageColumns) - g.w0 + i));
  for (int32_t i = 0; i < g.gap0(); ++i) put(255);
  // The side is read backwards, away from the main segment, and the column directly next to the
  // main segment is skipped.
  const int32_t side1 = static_cast<int32_t>(kImageColumns) - g.w0 - 2;
  for (int32_t i = 0; i < g.s1; ++i) put(byteAt(side1 - i));
  for (int32_t i = 0; i < g.g; ++i) put(255);
  // Continues where the first part stopped, leaving out one column between them. With s2 = 0
  // nothing is added.
  const int32_t side2 = static_cast<int32_t>(kImageColumns) - g.w0 - g.s1 - 3;
  for (int32_t i = 0; i < g.s2; ++i) put(byteAt(side2 - i));
  while (at < static_cast<int32_t>(kUnfoldedColumns)) put(255);
}

Built copyOut(const uint8_t* canvas, uint32_t canvasRows, uint32_t canvasColumns, uint32_t direction) {
  Built out;
  canvasRows = std::min(canvasRows, kCanvasRows);
  const uint32_t rows = std::min(canvasRows, kMaxRowsOut);
  // When the canvas is too long, direction 1 keeps its last rows and the others its first.
  const uint32_t first = canvasRows > kMaxRowsOut && direction == 1 ? canvasRows - kMaxRowsOut : 0;
  if (canvasColumns == 0 || static_cast<uint64_t>(rows) * canvasColumns > kResultCapacity) return out;
  // A core's report never makes the copy read past the canvas.
  if (static_cast<uint64_t>(first + rows) * canvasColumns > static_cast<uint64_t>(kCanvasRows) * kCanvasColumns)
    return out;
  out.rows = static_cast<int32_t>(rows);
  out.columns = static_cast<int32_t>(canvasColumns);
  out.image.resize(static_cast<size_t>(rows) * canvasColumns);
  // Rows and columns are both reversed, which turns the image by 180 degrees.
  const bool flip = direction != 1;
  for (uint32_t r = 0; r < rows; ++r) {
    // The core writes rows of its width one after the other from the canvas start.
    const uint8_t* src = canvas + static_cast<size_t>(first + r) * canvasColumns;
    uint8_t* dst = out.image.data() + static_cast<size_t>(flip ? rows - 1 - r : r) * canvasColumns;
    if (flip)
      for (uint32_t c = 0; c < canvasColumns; ++c) dst[c] = src[canvasColumns - 1 - c];
    else
      std::memcpy(dst, src, canvasColumns);
  }
  return out;
}

uint32_t mergeCoreResult(uint32_t flags, uint32_t word, uint32_t direction) {
  constexpr uint32_t kCarried = 0x80000000u | 0x2 | 0x10 | 0x4 | 0x1 | 0x8000 | 0x80000 | 0x10000 | 0x2000 | 0x80;
  flags |= word & kCarried;
  if (word & 0x1000) {
    flags |= 0x1000;
    if (word & (0x20000 | 0x40000)) {
      // The side bits trade places when direction is not 0: 0x20000 becomes 0x40000 and the
      // reverse. If the word has both, 0x20000 decides.
      const bool a = !(word & 0x20000) && direction == 0;
      const bool b = (word & 0x20000) && direction != 0;
      flags |= a || b ? 0x40000 : 0x20000;
    }
  }
  return flags;
}

uint32_t qualityFlagsOf(uint32_t flags, uint32_t swipeDirection, bool* reject) {
  *reject = (flags & 0x80000000u) != 0;
  uint32_t q = flags & (0x2 | 0x10 | 0x4 | 0x1 | 0x8000 | 0x2000 | 0x80);
  // 0x80000 and 0x10000 are passed on just together with 0x4000, and 0x80000 wins if both are set.
  if (flags & 0x4000) q |= 0x4000 | (flags & 0x80000 ? 0x80000 : (flags & 0x10000 ? 0x10000 : 0));
  if (flags & 0x1000) {
    q |= 0x1000;
    // Swaps the side bits again for a nonzero reported direction. If the detected direction was
    // nonzero too, the two swaps cancel: a core word with 0x21000 leaves mergeCoreResult as
    // 0x41000 and ends here as 0x21000.
    if (flags & 0x20000) q |= swipeDirection != 0 ? 0x40000 : 0x20000;
    else if (flags & 0x40000) q |= swipeDirection != 0 ? 0x20000 : 0x40000;
  }
  return q;
}

}  // namespace zel::ravolte
