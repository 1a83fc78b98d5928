// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 6 to 8 of the flex reconstruction core: speeds, the canvas at equal steps of finger
// travel with its column repair and lateral compensation, and the verdict (declared in
// ravolte_core_context.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "image/processing/ravolte_core.h"
#include "image/processing/ravolte_core_context.h"

namespace zel::ravolte {

namespace {

// Travel that makes one canvas row. computeSpeeds yields segmentDistance * 50000000 / dt and
// travelStep divides by 1000, so the time between both segments adds up to about segmentDistance
// canvas rows.
constexpr int64_t kRowTravel = 50000;

inline int64_t floorDiv(int64_t a, int64_t b) {
  // Rounds down for negative values too: -7 / 2 gives -4, where plain division gives -3.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// trunc(dt * speed / 1000) without overflow: a product past 64 bits saturates.
int64_t travelStep(int64_t dt, int64_t speed) {
  // Zero has to leave first, because the limit test divides by the speed.
  if (dt == 0 || speed == 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 4;
  if (std::llabs(dt) > kMax / std::llabs(speed)) return (dt < 0) != (speed < 0) ? -kMax / 1000 : kMax / 1000;
  return dt * speed / 1000;
}

// Smallest value at which the pixels counted from the dark end reach count. Two pixels of 10 and
// three of 20 give 20 for a count of 3.
int quantileBottom(const std::array<uint32_t, 256>& hist, uint32_t count) {
  uint32_t total = 0;
  for (int v = 0; v < 256; ++v)
    if ((total += hist[static_cast<size_t>(v)]) >= count) return v;
  return 255;
}
int quantileTop(const std::array<uint32_t, 256>& hist, uint32_t count) {
  uint32_t total = 0;
  for (int v = 255; v >= 0; --v)
    if ((total += hist[static_cast<size_t>(v)]) >= count) return v;
  return 0;
}

// The canvas rows as they are made: row width, first row, and the shift of each row.
class CanvasWriter {
 public:
  // Rows hold W / 2 columns of image. The width is the distance between row starts and may be
  // larger, which leaves space for the compensated layout.
  CanvasWriter(CoreContext& c, uint32_t width, uint32_t firstRow)
      : m_c(c), m_width(width), m_first(firstRow), m_half(c.W / 2) {}

  // Room for one more row: at most 4000 rows, and inside the canvas's bytes (compensated rows
  // are full width and start at canvas row 1), checked before every row.
  bool hasRoom() const {
    const uint64_t end = static_cast<uint64_t>(m_first) + m_shifts.size() + 1;
    return m_shifts.size() < kCanvasRows && end * m_width <= m_c.canvasBytes;
  }
  uint8_t* next() { return m_c.canvas + (static_cast<uint64_t>(m_first) + m_shifts.size()) * m_width; }

  // Adds the row and its shift together, so the number of shifts is also the number of rows.
  // Returns false with nothing written when the canvas is full.
  bool copy(uint32_t inputRow, int64_t shift) {
    if (!hasRoom()) return false;
    std::memcpy(next(), m_c.inputRow(inputRow), m_half);
    m_shifts.push_back(shift);
    return true;
  }
  // Mixes two input rows with weights s / m and (m - s) / m. For m = 2, s = 0 gives the earlier
  // row and s = 1 the average of both.
  bool blend(uint32_t row, uint32_t before, int64_t s, int64_t m, int64_t shift) {
    if (!hasRoom()) return false;
    uint8_t* out = next();
    const uint8_t* a = m_c.inputRow(row);
    const uint8_t* b = m_c.inputRow(before);
    for (uint32_t i = 0; i < m_half; ++i) out[i] = static_cast<uint8_t>((a[i] * s + b[i] * (m - s)) / m);
    m_shifts.push_back(shift);
    return true;
  }
  uint8_t* row(size_t i) { return m_c.canvas + (static_cast<uint64_t>(m_first) + i) * m_width; }
  size_t rows() const { return m_shifts.size(); }
  int64_t lastShift() const { return m_shifts.empty() ? 0 : m_shifts.back(); }
  const std::vector<int64_t>& shifts() const { return m_shifts; }
  uint32_t half() const { return m_half; }
  uint32_t width() const { return m_width; }

 private:
  CoreContext& m_c;
  uint32_t m_width, m_first, m_half;
  std::vector<int64_t> m_shifts;
};

// Column repair over the canvas rows; true when it finds a flaw.
bool repairColumns(CanvasWriter& canvas, int32_t* centralBrightness, int64_t* leftOut, int64_t* rightOut) {
  const int64_t rows = static_cast<int64_t>(canvas.rows());
  const int64_t half = canvas.half();
  *leftOut = 0;
  *rightOut = 0;
  if (rows < 1 || half < 1) return false;
  auto px = [&](int64_t r, int64_t col) -> uint8_t& { return canvas.row(static_cast<size_t>(r))[col]; };
  std::vector<int64_t> m(static_cast<size_t>(half)), s(static_cast<size_t>(half));
  for (int64_t col = 0; col < half; ++col) {
    int64_t sum = 0;
    for (int64_t r = 0; r < rows; ++r) sum += px(r, col);
    // These means are not updated during the repair, so a filled column is still judged by what it
    // was before.
    m[static_cast<size_t>(col)] = sum / rows;
  }
  // Smooths the column means over 3 percent of the width, looking to the right; the window
  // shortens near the last column.
  const int64_t w = std::max<int64_t>(1, 3 * half / 100);
  for (int64_t col = 0; col < half; ++col) {
    const int64_t end = std::min(half, col + w);
    int64_t sum = 0;
    for (int64_t j = col; j < end; ++j) sum += m[static_cast<size_t>(j)];
    s[static_cast<size_t>(col)] = col == half - 1 ? m[static_cast<size_t>(col)] : sum / (end - col);
  }
  // Averages the 64 middle columns, or all columns of a narrower canvas. This comes before the
  // size test below, so small canvases get a brightness too.
  const int64_t c0 = std::max<int64_t>(0, half / 2 - 32), c1 = std::min<int64_t>(half - 1, half / 2 + 31);
  int64_t central = 0;
  for (int64_t col = c0; col <= c1; ++col) central += s[static_cast<size_t>(col)];
  *centralBrightness = static_cast<int32_t>(half >= 64 ? central / 64 : central / (c1 - c0 + 1));
  if (rows < 51 || half < 51) return false;

  // The outermost columns with a smoothed mean below 180 bound the print; without one the bounds
  // stay at the canvas edges.
  int64_t left = 0, right = half - 1;
  for (int64_t col = 0; col < half; ++col)
    if (s[static_cast<size_t>(col)] < 180) { left = col; break; }
  for (int64_t col = half - 1; col > left; --col)
    if (s[static_cast<size_t>(col)] < 180) { right = col; break; }
  *leftOut = left;
  *rightOut = right;

  auto mean = [&](int64_t col) { return m[static_cast<size_t>(col)]; };
  // Tells whether a column can serve as a source for the repair. A very bright one counts when the
  // next column farther out is bright too, as in a wide white area.
  auto usable = [&](int64_t col, int64_t far) {
    if (mean(col) < 10) return false;
    if (mean(col) < 245) return true;
    return far >= 0 && far < half && mean(far) >= 245;
  };
  bool flaw = false;
  int64_t dark = 0;
  std::vector<uint8_t> column(static_cast<size_t>(rows));
  for (int64_t col = 0; col < half;) {
    const int64_t v = mean(col);
    const bool good = v >= 5 && v <= 250 && (col == 0 || std::llabs(v - mean(col - 1)) <= 200) &&
                      (col == half - 1 || std::llabs(v - mean(col + 1)) <= 200);
    if (good) {
      ++col;
      continue;
    }
    const int64_t start = col;
    int64_t e = col;
    // The run can be empty when the column failed through its jump to a neighbour; length is then
    // 0.
    while (e < half && (mean(e) < 10 || mean(e) >= 251)) {
      if (mean(e) < 5) ++dark;
      ++e;
    }
    const int64_t length = e - start;
    // At or outside the bounds there is no pattern to rebuild, so black columns are turned white.
    if (start <= left || start >= right) {
      for (int64_t j = start; j < e; ++j)
        if (mean(j) < 5)
          for (int64_t r = 0; r < rows; ++r) px(r, j) = 255;
    } else {
      if (length >= 4 && e - 1 < right) flaw = true;
      // The repair takes in one column on each side of the run, since e is already the column
      // after it.
      for (int64_t j = std::max<int64_t>(0, start - 1); j <= std::min(e, half - 1); ++j) {
        int64_t L = 0, R = half - 1;
        for (int64_t q = j - 1; q >= 0; --q)
          if (usable(q, q - 1)) { L = q; break; }
        for (int64_t q = j + length + 2; q < half; ++q)
          if (usable(q, q + 1)) { R = q; break; }
        std::array<uint32_t, 256> hist{};
        for (int64_t r = 1; r + 1 < rows; ++r) {
          const int64_t sum = px(r - 1, L) + px(r, L) + px(r + 1, L) + px(r - 1, R) + px(r, R) + px(r + 1, R);
          // Mean of three rows in both source columns. The whole column is gathered first because
          // the stretch below needs its histogram.
          column[static_cast<size_t>(r)] = static_cast<uint8_t>(sum / 6);
          ++hist[column[static_cast<size_t>(r)]];
        }
        const int lo = quantileBottom(hist, static_cast<uint32_t>((rows - 2) * 5 / 100));
        const int hi = quantileTop(hist, static_cast<uint32_t>((rows - 2) * 3 / 100));
        for (int64_t r = 1; r + 1 < rows; ++r) {
          int b = column[static_cast<size_t>(r)];
          // Averaging narrows the range of values, and this widens it again when the range is at
          // least 51. With lo = 80 and hi = 180, a value of 130 becomes 50 * 255 / 100 = 127.
          if (hi - lo >= 51) b = b <= lo ? 0 : (b >= hi ? 255 : (b - lo) * 255 / (hi - lo));
          px(r, j) = static_cast<uint8_t>(b);
        }
        // The first and last row lack a neighbour for the three-row mean.
        px(0, j) = px(1, j);
        px(rows - 1, j) = px(rows - 2, j);
      }
    }
    // Steps past e, which also moves the loop on after an empty run.
    col = e + 1;
  }
  return flaw || dark >= 6;
}

}  // namespace

// Replaces each value by the median of the 2 * radius + 1 values around it, reading a copy so that
// results do not feed each other. Too few values for one window leave the input unchanged.
void runningMedian(std::vector<uint32_t>& values, uint32_t count, uint32_t radius) {
  if (radius == 0 || count < 2 * radius + 1) return;
  const std::vector<uint32_t> in(values.begin(), values.begin() + count);
  std::vector<uint32_t> window(2 * static_cast<size_t>(radius) + 1);
  for (uint32_t i = radius; i + radius < count; ++i) {
    std::copy(in.begin() + (i - radius), in.begin() + (i + radius + 1), window.begin());
    std::nth_element(window.begin(), window.begin() + radius, window.end());
    values[i] = window[radius];
  }
  // The ends take the smoothed values one radius inside.
  const uint32_t head = values[std::min(2 * radius, count - radius - 1)];
  const uint32_t tail = values[std::max(count - 1 - 2 * radius, radius)];
  for (uint32_t i = 0; i < radius; ++i) {
    values[i] = head;
    values[count - 1 - i] = tail;
  }
}

// Derives the speed of each row from the real time between it and its partner D[k] rows on, then
// smooths it. E holds thousandths, hence the divisions by 1000 for the reported speeds.
void computeSpeeds(CoreContext& c) {
  const uint32_t Rp = c.Rp;
  c.E.assign(std::max<uint32_t>(c.R, 1), 0);
  const int64_t numerator = static_cast<int64_t>(c.p.segmentDistance) * 50000000;
  for (uint32_t k = 0; k < Rp; ++k) {
    const int64_t other = static_cast<int64_t>(k) + c.D[k];
    if (other >= 0 && other < Rp) {
      const int64_t dt = static_cast<int64_t>(c.times[c.M[static_cast<size_t>(other)]]) - c.times[c.M[k]];
      // A time difference of 0 or less, as with an offset of 0, gives speed 0.
      c.E[k] = dt > 0 ? static_cast<uint32_t>(std::min<int64_t>(numerator / dt, std::numeric_limits<uint32_t>::max())) : 0;
    } else {
      // Near the end the partner is missing, so the previous speed carries on.
      c.E[k] = k == 0 ? 0 : c.E[k - 1];
    }
  }
  // The window spans about a tenth of the rows. Below 20 rows the radius is 0 and nothing is
  // smoothed.
  const uint32_t radius = Rp / 20;
  runningMedian(c.E, Rp, radius);
  runningMedian(c.E, Rp, radius);
  uint64_t sum = 0;
  uint32_t mn = std::numeric_limits<uint32_t>::max(), mx = 0;
  for (uint32_t k = 0; k < Rp; ++k) {
    sum += c.E[k];
    mn = std::min(mn, c.E[k]);
    mx = std::max(mx, c.E[k]);
  }
  if (Rp == 0) mn = 0;
  c.speedMin = static_cast<int32_t>(mn / 1000);
  c.speedMax = static_cast<int32_t>(mx / 1000);
  c.speedMean = Rp == 0 ? 0 : static_cast<int32_t>(sum / (static_cast<uint64_t>(Rp) * 1000));
}

// Turns rows taken at equal times into rows at equal travel, repairs columns, and shifts the rows
// sideways when H calls for it. Needs E, H and M.
void buildCanvas(CoreContext& c) {
  const uint32_t Rp = c.Rp;
  const int64_t P0 = std::max<uint32_t>(c.p.segmentDistance, 1);
  // The extremes start at 0, so S2 is at most 0 and S3 at least 0.
  int64_t sumH = 0, minH = 0, maxH = 0;
  for (uint32_t k = 0; k < Rp; ++k) {
    sumH += c.H[k];
    minH = std::min<int64_t>(minH, c.H[k]);
    maxH = std::max<int64_t>(maxH, c.H[k]);
  }
  c.S4 = Rp == 0 ? 0 : static_cast<int32_t>(floorDiv(sumH, Rp));
  c.S2 = static_cast<int32_t>(minH);
  c.S3 = static_cast<int32_t>(maxH);
  const bool compensate = std::abs(c.S4) >= 1000 || c.S2 < -1000 || c.S3 > 1000;
  // With compensation rows are W apart, so they can later be widened, and start at canvas row 1.
  CanvasWriter canvas(c, compensate ? c.W : c.W / 2, compensate ? 1 : 0);

  if (Rp > 0) {
    // Leaves out the first ten kept rows when they are spread over more than 20 input rows.
    const uint32_t k0 = Rp > 10 && c.M[10] - c.M[0] > 20 ? 10 : 0;
    auto time = [&](uint32_t row) { return static_cast<int64_t>(c.times[row]); };
    bool room = canvas.copy(c.M[k0], 0);
    int64_t speed = c.E[k0];
    uint32_t prev = c.M[k0];
    int64_t travel = 0;
    for (uint32_t k = k0 + 1; k < Rp && room; ++k) {
      const uint32_t row = c.M[k];
      const int64_t before = travel;
      // Uses the speed of the previous kept row, as that covers the time up to this one. Travel
      // left over after a row carries into the next step.
      travel += travelStep(time(row) - time(prev), speed);
      const int64_t n = travel >= kRowTravel ? travel / kRowTravel : 0;
      if (n == 1) {
        room = canvas.copy(row, canvas.lastShift() + c.H[k] / P0);
        travel -= kRowTravel;
      } else if (n >= 2) {
        // Two or more rows are due, so the step is taken back and replayed one input row at a
        // time, including rows that M leaves out.
        travel = before;
        const int64_t step = c.H[k] / (P0 * n);
        for (uint32_t j = prev + 1; j <= row && room; ++j) {
          travel += travelStep(time(j) - time(j - 1), speed);
          if (travel < kRowTravel) continue;
          const int64_t m = travel / kRowTravel;
          if (m == 1) {
            room = canvas.copy(j, canvas.lastShift() + step);
            travel -= kRowTravel;
          } else {
            // A single input step covers several canvas rows, which are blended from row j - 1
            // toward row j.
            for (int64_t s = 0; s < m && room; ++s) {
              room = canvas.blend(j, j - 1, s, m, canvas.lastShift() + step);
              if (room) travel -= kRowTravel;
            }
          }
        }
      }
      speed = c.E[k];
      prev = row;
    }
  }

  int64_t left = 0, right = 0;
  const uint32_t half = c.W / 2;
  if (repairColumns(canvas, &c.centralBrightness, &left, &right)) c.result |= 0x80u;
  if (c.result & 0x1000u) {
    // With half = 200 this fires when the left bound lies beyond column 60, and the next test when
    // the right bound lies below column 140.
    if (left * 100 > static_cast<int64_t>(half) * 30)
      c.result |= 0x80041000u;
    else if ((static_cast<int64_t>(half) - right) * 100 > static_cast<int64_t>(half) * 30)
      c.result |= 0x80021000u;
  }

  if (!compensate) {
    c.canvasColumns = half;
    c.canvasRows = static_cast<uint32_t>(canvas.rows());
    return;
  }
  const size_t made = canvas.rows();
  const size_t kept = std::min<size_t>(made, 400);
  // Of more than 400 rows the last 400 are kept when direction is set, otherwise the first 400.
  const size_t first = made > 400 && c.direction != 0 ? made - 400 : 0;
  // Both start at 0, so the range includes the unshifted position.
  int64_t lo = 0, hi = 0;
  for (size_t i = first; i < first + kept; ++i) {
    lo = std::min(lo, canvas.shifts()[i]);
    hi = std::max(hi, canvas.shifts()[i]);
  }
  const int64_t width = static_cast<int64_t>(half) + (hi - lo) / 1000;
  // Canvas rows wider than an input row are given up, and the empty size goes with a rejection.
  if (width > static_cast<int64_t>(c.W)) {
    c.canvasColumns = 0;
    c.canvasRows = 0;
    c.result |= 0x80008000u;
    return;
  }
  // The image rows are gathered in a buffer first, because the packed rows are written from the
  // start of the same canvas.
  std::vector<uint8_t> rows(kept * half);
  for (size_t i = 0; i < kept; ++i) std::memcpy(rows.data() + i * half, canvas.row(first + i), half);
  for (size_t i = 0; i < kept; ++i) {
    uint8_t* out = c.canvas + i * static_cast<size_t>(width);
    // Since lo is the smallest shift, pad is not negative and pad + half stays within width. With
    // half = 200 and shifts from -2000 to 1000 the width is 203, and a row of shift 0 starts at
    // column 2.
    const size_t pad = static_cast<size_t>((canvas.shifts()[first + i] - lo) / 1000);
    std::memset(out, 255, static_cast<size_t>(width));
    std::memcpy(out + pad, rows.data() + i * half, half);
  }
  c.canvasColumns = static_cast<uint32_t>(width);
  c.canvasRows = static_cast<uint32_t>(kept);
}

// Adds the final result bits without clearing earlier ones. Once the top bit is set, the tests on
// speed, height and lateral shift are skipped, so the first rejection is not joined by later ones.
void judge(CoreContext& c) {
  constexpr uint32_t kRejected = 0x80000000u;
  if (c.J > 5) c.result |= 0x80000001u;
  if (!(c.result & kRejected)) {
    // A mean of 201 or more sets a bit and rejects above 250 or with a peak from 301; below 20
    // sets another and rejects below 15.
    if (c.speedMean >= 201) {
      c.result |= 0x2u;
      if (c.speedMean > 250 || c.speedMax >= 301) c.result |= 0x80000002u;
    } else if (c.speedMean < 20) {
      c.result |= 0x10u;
      if (c.speedMean < 15) c.result |= 0x80000010u;
    }
  }
  if (!(c.result & kRejected) && c.canvasRows >= 1 && c.canvasRows <= 199) c.result |= 0x80000004u;
  // The limits are in thousandths of a column: 3.8 columns for the mean shift and 5 for the
  // extremes.
  if (!(c.result & kRejected) && !(std::abs(c.S4) <= 3800 && c.S3 <= 5000 && c.S2 >= -5000)) c.result |= 0x80008000u;
  // Runs after a rejection too. Brightness from 81 to 149 adds no bit.
  if (c.result & 0x6000u) {
    if (c.centralBrightness < 81) c.result |= 0x80000u;
    else if (c.centralBrightness >= 150) c.result |= 0x10000u;
  }
}

}  // namespace zel::ravolte
