// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ir_rate_steps.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zel::ir_rate {

namespace {

// Crossing lookups past the table read 0, so the steps that look ten channels ahead or one
// beyond the last channel never leave the 27 entries.
inline int cr(const uint16_t* crossing, int index) {
  return (index >= 0 && index < kChannelEntries) ? crossing[index] : 0;
}

inline int median5(int a, int b, int c, int d, int e) {
  int v[5] = {a, b, c, d, e};
  // Partial insertion sort: enough to place the middle element.
  for (int i = 1; i < 5; ++i) {
    int x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
  return v[2];
}

inline const uint8_t* imageOf(const uint8_t* lines, int line) {
  return lines + static_cast<size_t>(line) * kLineBytes + kImageOffset;
}

}  // namespace

uint8_t edgeOfLine(const uint8_t* rate) {
  int lo = rate[0];
  int hi = rate[0];
  for (int i = 1; i < kRateChannels; ++i) {
    lo = std::min<int>(lo, rate[i]);
    hi = std::max<int>(hi, rate[i]);
  }
  const int threshold = lo + (hi - lo) / 4;
  int balance = 0;
  int best = -2;
  int bestIndex = 0;
  for (int i = 0; i < kRateChannels; ++i) {
    balance += (rate[i] < threshold) ? -1 : 1;
    if (balance > best) {
      best = balance;
      bestIndex = i;
    }
  }
  return static_cast<uint8_t>(bestIndex + 1);
}

void medianFilter(uint8_t* edge, int n, uint8_t* scratch) {
  if (n <= 0) return;
  uint8_t* in = edge;
  uint8_t* out = scratch;
  auto at = [n](const uint8_t* s, int i) -> int { return (i >= 0 && i < n) ? s[i] : 0; };
  for (int pass = 0; pass < 4; ++pass) {
    for (int i = 2; i < n - 2; ++i)
      out[i] = static_cast<uint8_t>(median5(in[i - 2], in[i - 1], in[i], in[i + 1], in[i + 2]));
    for (int i = 0; i < 2 && i < n; ++i) out[i] = static_cast<uint8_t>(at(in, i + 2));
    for (int j = std::max(0, n - 2); j < n; ++j) out[j] = static_cast<uint8_t>(at(in, j - 2));
    std::swap(in, out);
  }
  // Four passes end in the original sequence; nothing to copy back.
}

void findCrossings(const uint8_t* edge, int n, uint16_t* crossing) {
  std::fill(crossing, crossing + kChannelEntries, uint16_t{0});
  int longest[kChannelEntries] = {};
  int s = 0;
  while (s < n) {
    const int v = edge[s];
    int end = s;
    // A single deviating line inside a run is absorbed into it (and counted in its length).
    for (;;) {
      if (end + 1 < n && edge[end + 1] == v)
        end += 1;
      else if (end + 2 < n && edge[end + 2] == v)
        end += 2;
      else
        break;
    }
    const int length = end - s + 1;
    if (v < kChannelEntries && length > longest[v]) {
      longest[v] = length;
      crossing[v] = static_cast<uint16_t>(s + length / 2);
    }
    s = end + 1;
  }
}

void repairCrossings(uint16_t* crossing, int n) {
  const int maxLine = std::max(0, n - 1);
  auto clampLine = [maxLine](int v) -> uint16_t {
    return static_cast<uint16_t>(std::clamp(v, 0, maxLine));
  };
  for (int i = 1; i <= 25; ++i) {
    if (crossing[i + 1] == 0 && crossing[i] != 0 && cr(crossing, i + 2) != 0)
      crossing[i + 1] = clampLine((crossing[i] + cr(crossing, i + 2)) / 2);
    if (crossing[i] <= crossing[i + 1]) {
      if (crossing[i - 1] != 0 && crossing[i] != 0) {
        crossing[i] = clampLine((crossing[i + 1] + crossing[i - 1]) / 2);
      } else if (crossing[i - 1] == 0 && crossing[i] != 0) {
        // Extrapolated from the next two channels; kept inside the lines rather than wrapped.
        crossing[i] = clampLine(2 * crossing[i + 1] - cr(crossing, i + 2));
      }
    }
  }
}

int findFingertip(const uint8_t* lines, int n, const uint16_t* crossing) {
  int first = 0;
  while (first < kChannelEntries && crossing[first] == 0) ++first;
  if (first == kChannelEntries) first = 0;
  if (n > 100 && cr(crossing, first) > n - 100) first = first + 1;
  const int begin = cr(crossing, first);

  // Score of the 5-line block starting at L: the variance of the middle 160 image bytes,
  // each line against its own mean.
  auto score = [lines](int L) -> int {
    int64_t total = 0;
    for (int line = L; line < L + 5; ++line) {
      const uint8_t* p = lines + static_cast<size_t>(line) * kLineBytes + 46;
      int sum = 0;
      for (int i = 0; i < 160; ++i) sum += p[i];
      const int mean = sum / 160;
      for (int i = 0; i < 160; ++i) {
        const int d = p[i] - mean;
        total += d * d;
      }
    }
    return static_cast<int>(total / 800);
  };

  int smallest = 100000;
  int largest = -1;
  std::vector<int> scores;
  for (int L = begin; L < n - 50; L += 5) {
    const int s = score(L);
    scores.push_back(s);
    smallest = std::min(smallest, s);
    largest = std::max(largest, s);
  }
  const int threshold = (smallest + largest) / 2;
  size_t index = 0;
  for (int L = begin; L < n; L += 5, ++index) {
    const int s = index < scores.size() ? scores[index] : 0;
    if (s < threshold) return L;
  }
  return 0;
}

bool trackedChannels(const uint16_t* crossing, int* firstCh, int* lastCh) {
  int first = 0;
  int last = 0;
  for (int c = 1; c < kChannelEntries; ++c)
    if (crossing[c] != 0) {
      first = c;
      break;
    }
  for (int c = kChannelEntries - 1; c >= 0; --c)
    if (crossing[c] != 0) {
      last = c;
      break;
    }
  if (first == 0) return false;
  if (first < 3 && crossing[3] != 0) first = 3;
  *firstCh = first;
  *lastCh = last;
  return true;
}

void linePositions(const uint16_t* crossing, int n, int firstCh, int lastCh, int fingertip,
                   const PositionTable& T, uint16_t* P) {
  const int tip = fingertip != 0 ? fingertip : cr(crossing, firstCh);
  auto Tv = [&T](int c) -> int { return (c >= 0 && c < kChannelEntries) ? T[c] : 0; };
  int k = firstCh;
  for (int c = firstCh; c <= lastCh - 1; ++c) {
    const int cc = cr(crossing, c);
    const int cn = cr(crossing, c + 1);
    const int d = cc - cn;
    if (d < 1) continue;
    while (k < kChannelEntries && tip <= cr(crossing, k)) ++k;
    const int rate = (d / 2 + Tv(c + 1) - Tv(c)) / d;

    // Extrapolate from the mean rate over the ten channels above up to the fingertip line.
    // Ten channels above channel 16 lie past the table: the step is skipped there rather than
    // read past it. A zero d10 skips only this step; the interval itself is still placed.
    if (c == k + 1 && tip > 0 && c + 10 < kChannelEntries) {
      const int d10 = cc - cr(crossing, c + 10);
      if (d10 != 0) {
        const int rate10 = (d10 / 2 - Tv(c) + Tv(c + 10)) / d10;
        for (int L = std::min(tip, n - 1); L >= cc + 1; --L) {
          // Signed: a position that would fall below 0 is not stored (the line keeps 0).
          const int value = Tv(c) - (L - cc) * rate10;
          if (value > 0) P[L] = static_cast<uint16_t>(value);
        }
      }
    }

    if (c > k) {
      for (int L = cc; L >= cn + 1; --L) {
        P[L] = static_cast<uint16_t>(Tv(c) + (cc - L) * rate);
        if (P[L] < P[L + 1] && P[L] != 0 && P[L + 1] != 0) {
          // Keep positions falling as lines advance.
          const int amount = (cc - L + 1) * rate + Tv(c) - P[L];
          if (amount > 0) P[L] = static_cast<uint16_t>(P[L + 1] + amount);
        }
      }
    }

    if (c == lastCh - 1) {
      const int value = Tv(c) + (cc - cr(crossing, lastCh)) * rate;
      if (value > 0) P[cr(crossing, lastCh)] = static_cast<uint16_t>(value);
    }
  }
}

int resample(const uint8_t* lines, int n, const uint16_t* P, const uint16_t* crossing,
             int firstCh, int lastCh, int fingertip, uint8_t* out, int maxRows) {
  if (n <= 0) return 0;
  const int firstCrossing = cr(crossing, firstCh);
  const int start = (fingertip != 0 && fingertip > firstCrossing) ? fingertip : firstCrossing;
  const int stop = P[std::min(start, n - 1)] + kRowUnits;
  const int lastCrossing = std::min(cr(crossing, lastCh), n - 1);
  int target = P[lastCrossing];
  if (target <= stop) return 0;
  int a = lastCrossing;
  int b = lastCrossing;
  int rows = 0;
  while (target > stop && rows < maxRows) {
    // Never advance past the last line.
    while (b < n - 1 && P[b] > target) {
      a = b;
      ++b;
    }
    uint8_t* row = out + static_cast<size_t>(rows) * kImageColumns;
    if (P[b] == target) {
      std::memcpy(row, imageOf(lines, b), kImageColumns);
      ++rows;
    } else if (P[b] < target) {
      const uint8_t* x = imageOf(lines, a);
      const uint8_t* y = imageOf(lines, b);
      for (int i = 0; i < kImageColumns; ++i) row[i] = static_cast<uint8_t>((x[i] + y[i]) / 2);
      ++rows;
    }
    target -= kRowUnits;
  }
  return rows;
}

uint32_t speedFlags(const uint16_t* crossing, const uint16_t* P) {
  int f = 0;
  int l = 0;
  for (int c = 3; c < kChannelEntries; ++c)
    if (crossing[c] != 0) {
      if (f == 0) f = c;
      l = c;
    }
  if (f == l) return kResultSuddenDrop;
  uint32_t flags = 0;
  int prev = 0;
  // The walk goes upwards through the channels, which is backwards in time: the "sudden drop"
  // test therefore fires on a slow stretch followed by a speed-up. Kept as the sensor's
  // reference behaviour.
  for (int c = f + 3; c <= l - 4; ++c) {
    const int p = cr(crossing, c);
    const int q = cr(crossing, c + 1);
    int speed = 0;
    // Positions that run the wrong way give a negative speed; the division truncates toward 0.
    if (p >= 1 && q >= 1 && p > q)
      speed = (static_cast<int>(P[q]) - static_cast<int>(P[p])) * 1000 / ((p - q) * 500);
    if (speed >= 351)
      flags |= kResultReject | kResultFast;
    else if (speed >= 201)
      flags |= kResultFast;
    else if (speed >= 1 && speed <= 39 && prev > 2 * speed)
      flags |= kResultSuddenDrop;
    else if (speed >= 1 && speed <= 29)
      flags |= (speed < 16) ? (kResultReject | kResultSlow) : kResultSlow;
    prev = speed;
  }
  return flags;
}

namespace {

// The quality and equalisation steps walk the image column by column. They work on a
// column-major copy so that every column is contiguous; on a row-major image each step of a
// column walk lands on another cache line.
class ColumnMajor {
 public:
  ColumnMajor(uint8_t* image, int rows, int columns)
      : m_image(image), m_rows(rows), m_columns(columns), m_data(static_cast<size_t>(rows) * columns) {
    copy(true);
  }
  ~ColumnMajor() { copy(false); }
  ColumnMajor(const ColumnMajor&) = delete;
  ColumnMajor& operator=(const ColumnMajor&) = delete;

  uint8_t* column(int c) { return m_data.data() + static_cast<size_t>(c) * m_rows; }

 private:
  // Blocks of rows keep both sides of the copy within the cache.
  void copy(bool in) {
    constexpr int kBlock = 32;
    for (int r0 = 0; r0 < m_rows; r0 += kBlock) {
      const int r1 = std::min(m_rows, r0 + kBlock);
      for (int c = 0; c < m_columns; ++c) {
        uint8_t* col = m_data.data() + static_cast<size_t>(c) * m_rows;
        for (int r = r0; r < r1; ++r) {
          uint8_t& px = m_image[static_cast<size_t>(r) * m_columns + c];
          if (in)
            col[r] = px;
          else
            px = col[r];
        }
      }
    }
  }

  uint8_t* m_image;
  int m_rows;
  int m_columns;
  std::vector<uint8_t> m_data;
};

// map[from + i] = i * 255 / span for i = 0 ... span, by exact steps instead of one division each.
void fillRamp(uint8_t* map, int from, int span) {
  int quotient = 0;
  int remainder = 0;
  for (int i = 0; i <= span; ++i) {
    map[from + i] = static_cast<uint8_t>(quotient);
    remainder += 255;
    while (remainder >= span) {
      remainder -= span;
      ++quotient;
    }
  }
}

// The stretch of one contiguous column; returns its mean over all rows afterwards.
int stretchColumnData(uint8_t* col, int rows, int statFirst, int statLast, int minimumRange) {
  auto whiten = [&]() {
    std::fill(col, col + rows, uint8_t{255});
    return 255;
  };
  int lo = 255;
  int hi = 0;
  int histogram[256] = {};
  for (int r = statFirst; r <= statLast; ++r) {
    const int v = col[r];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ++histogram[v];
  }
  const int count = statLast - statFirst + 1;
  if (count <= 0 || hi - lo + 1 <= minimumRange) return whiten();
  const int lowTarget = count * 5 / 100;
  const int highTarget = count * 15 / 100;
  int p5 = 0;
  for (int v = 0, cum = 0; v < 256; ++v) {
    cum += histogram[v];
    if (cum >= lowTarget) {
      p5 = v;
      break;
    }
  }
  int p85 = 255;
  for (int v = 255, cum = 0; v >= 0; --v) {
    cum += histogram[v];
    if (cum >= highTarget) {
      p85 = v;
      break;
    }
  }
  if (p85 - p5 <= minimumRange) return whiten();
  // 0 below p5, (v - p5) * 255 / (p85 - p5) up to p85, 255 above.
  uint8_t map[256];
  std::fill(map, map + p5, uint8_t{0});
  fillRamp(map, p5, p85 - p5);
  std::fill(map + p85 + 1, map + 256, uint8_t{255});
  int sum = 0;
  for (int r = 0; r < rows; ++r) {
    col[r] = map[col[r]];
    sum += col[r];
  }
  return rows > 0 ? sum / rows : 0;
}

// Variance over all rows with integer mean and integer average, as the margins step uses it.
int64_t columnVariance(const uint8_t* col, int rows) {
  if (rows <= 0) return 0;
  int64_t sum = 0;
  for (int r = 0; r < rows; ++r) sum += col[r];
  const int64_t mean = sum / rows;
  int64_t squares = 0;
  for (int r = 0; r < rows; ++r) {
    const int64_t d = col[r] - mean;
    squares += d * d;
  }
  return squares / rows;
}

}  // namespace

int stretchColumn(uint8_t* image, int rows, int columns, int column, int statFirst, int statLast,
                  int minimumRange) {
  std::vector<uint8_t> col(static_cast<size_t>(std::max(rows, 0)));
  for (int r = 0; r < rows; ++r) col[r] = image[static_cast<size_t>(r) * columns + column];
  const int mean = stretchColumnData(col.data(), rows, statFirst, statLast, minimumRange);
  for (int r = 0; r < rows; ++r) image[static_cast<size_t>(r) * columns + column] = col[r];
  return mean;
}

QualityOutcome verifySwipeQuality(uint8_t* image, int rows, int columns, const uint16_t* crossing,
                                  const uint16_t* P, int fingertip) {
  QualityOutcome outcome;
  if (fingertip < 240) outcome.flags |= kResultReject | kResultTipOrRows;
  outcome.flags |= speedFlags(crossing, P);
  if (rows <= 0 || columns <= 0) return outcome;

  ColumnMajor t(image, rows, columns);
  auto whitenColumn = [&](int c) { std::fill(t.column(c), t.column(c) + rows, uint8_t{255}); };

  // Margins: the first column from each side whose variance over all rows exceeds 500; each
  // scan stops before the opposite end column.
  int left = columns - 1;
  for (int c = 0; c < columns - 1; ++c)
    if (columnVariance(t.column(c), rows) > 500) {
      left = c;
      break;
    }
  int right = 0;
  for (int c = columns - 1; c > 0; --c)
    if (columnVariance(t.column(c), rows) > 500) {
      right = c;
      break;
    }
  // With no column above the limit (left 239, right 0) every column is whitened and nothing
  // is flagged: a flat capture is accepted blank, as the sensor's reference does it.
  for (int c = 0; c < left; ++c) whitenColumn(c);
  for (int c = right + 1; c < columns; ++c) whitenColumn(c);
  outcome.left = left;
  outcome.right = right;

  // Border: the finger area touches a side of the image.
  if (left < 6 || right >= columns - 40) {
    const bool narrow = left > 120 || right < 120;
    if (left > 75 && !narrow) outcome.flags |= kResultBorder;
    if (left <= 75 && right < 165 && !narrow) outcome.flags |= kResultBorder;
    if (narrow && (left > 75 || right < 165)) outcome.flags |= kResultReject | kResultBorder;
  }

  // Contrast per column over the walk left ... right. The first 25 and last 24 columns count
  // from the walk; a column's mean is taken over all rows.
  if (rows > 100) {
    const int middleFirst = rows / 2 - 50;
    const int middleLast = rows / 2 + 49;
    const int walkLength = right - left + 1;
    for (int c = left, w = 0; c <= right; ++c, ++w) {
      if (w < 25) {
        const int mean = stretchColumnData(t.column(c), rows, middleFirst, middleLast, 100);
        if (mean >= 226)
          for (int x = left; x < c; ++x) whitenColumn(x);
      } else if (w >= walkLength - 24) {
        const int mean = stretchColumnData(t.column(c), rows, middleFirst, middleLast, 50);
        if (mean > 225) {
          for (int x = c; x <= right; ++x) whitenColumn(x);
          break;
        }
      } else {
        stretchColumnData(t.column(c), rows, 0, rows - 1, 0);
      }
    }
  }
  if (rows < 100) outcome.flags |= kResultReject | kResultTipOrRows;
  return outcome;
}

void equaliseChannels(uint8_t* image, int rows, int columns) {
  if (rows <= 0 || columns <= 0) return;
  ColumnMajor t(image, rows, columns);
  bool started = false;
  bool stopped = false;
  for (int c = 0; c < columns; ++c) {
    uint8_t* col = t.column(c);
    uint8_t lo = 255;
    uint8_t hi = 0;
    for (int r = 0; r < rows; ++r) {
      lo = std::min(lo, col[r]);
      hi = std::max(hi, col[r]);
    }
    const int smallest = lo;
    const int range = hi - smallest;
    if (range >= 201 && !started)
      started = true;
    else if (started && !stopped && range < 200 && c >= 129)
      stopped = true;
    // A constant column (range 0) is left as it is.
    if (range != 0 && started && !stopped) {
      uint8_t map[256];
      fillRamp(map, smallest, range);
      for (int r = 0; r < rows; ++r) col[r] = map[col[r]];
    }
  }
}

}  // namespace zel::ir_rate
