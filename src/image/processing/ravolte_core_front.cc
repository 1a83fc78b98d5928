// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 1 to 3 of the flex reconstruction core: line selection, pause removal and
// normalisation (declared in ravolte_core_context.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "image/processing/ravolte_core_context.h"
#include "image/processing/ravolte_steps.h"

namespace zel::ravolte {

namespace {

// Picks the rows of a capture in which the finger moved, closes up the rests between them and
// evens out the grey levels. selectLines compares raw rows against a threshold, notes the chosen
// row numbers in the map M and copies those rows to work. removePauses then shortens the input in
// place and rewrites M and the times to match, so that row i of work still belongs to M[i].
// Selection measures grey levels as they were read, so normalise has to wait until it is done.
// CoreContext carries the state between the first two steps, while normalise works on whichever
// image it is given.
inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wide rows are compared over their left half: W = 400 gives 200 bytes, of which rowDifference
// samples 100.
inline uint32_t comparedWidth(uint32_t W) { return W <= 200 ? W : W / 2; }

// Round(a / 2^20), halves away from zero.
inline int64_t roundShift20(int64_t a) {
  const int64_t q = (std::llabs(a) + (int64_t{1} << 19)) >> 20;
  return a < 0 ? -q : q;
}

// Count of values from the bottom (or the top) reaching `count`: the value where it does.
int quantileFromBottom(const std::array<uint32_t, 256>& hist, uint32_t count) {
  // A count of 0 is met at once and gives 0; a count above the histogram's total falls through to
  // 255.
  uint32_t total = 0;
  for (int v = 0; v < 256; ++v) {
    total += hist[v];
    if (total >= count) return v;
  }
  return 255;
}
int quantileFromTop(const std::array<uint32_t, 256>& hist, uint32_t count) {
  uint32_t total = 0;
  for (int v = 255; v >= 0; --v) {
    total += hist[v];
    if (total >= count) return v;
  }
  return 0;
}

// One segment of rows x W bytes: `columns` lists its byte positions in reading order.
void normaliseSegment(uint8_t* image, uint32_t rows, uint32_t W, const std::vector<uint32_t>& columns,
                      int64_t darkness, bool isMain) {
  const size_t width = columns.size();
  if (width == 0 || rows == 0) return;
  // Index i is a place in reading order, not a column number: for the main segment i = 0 is its
  // last column.
  auto at = [&](uint32_t r, size_t i) -> uint8_t& { return image[static_cast<size_t>(r) * W + columns[i]]; };

  // 1. Row droop correction and row stretch.
  std::vector<int64_t> v(width);
  for (uint32_t r = 0; r < rows; ++r) {
    int64_t yPrev = 0, xPrev = 0;
    for (size_t i = 0; i < width; ++i) {
      // The level becomes 128 - b with 20 fraction bits, the scale darkness is given in, so darker
      // pixels have larger values.
      const int64_t x = (128 - static_cast<int64_t>(at(r, i))) * (int64_t{1} << 20);
      if (i == 0) yPrev = x;
      // Past the first pixel, the correction built up so far (yPrev - xPrev) is carried on, and
      // 67625 / 2^20, about 6.4 percent, of the previous pixel's distance from darkness is added.
      // The sum runs along the row, so the result depends on the order of columns.
      const int64_t y = x + (yPrev - xPrev) + roundShift20(67625 * (xPrev - darkness));
      v[i] = (y + (int64_t{1} << 19)) >> 20;
      yPrev = y;
      xPrev = x;
    }
    const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    const int64_t lo = *mn, hi = *mx;
    const bool inByte = lo >= 0 && hi <= 255;
    for (size_t i = 0; i < width; ++i) {
      int64_t s = v[i];
      // A spread of 51 levels or more is stretched to the full byte; a flatter row is only
      // shifted, and only if it leaves the byte range. With lo = -20 and hi = 80, a value of 30
      // becomes 50 * 255 / 100 = 127 and is stored as 128.
      if (hi - lo + 1 >= 51)
        s = (s - lo) * 255 / (hi - lo);
      else if (!inByte)
        s = s - lo;
      // Undoes the sign change of 128 - b, so dark pixels stay dark.
      at(r, i) = static_cast<uint8_t>(255 - std::clamp<int64_t>(s, 0, 255));
    }
  }

  // 2. Column equalisation (a 200-column main segment only): each column's finger range.
  std::vector<int64_t> first(width, 0), last(width, static_cast<int64_t>(rows));
  std::vector<bool> marked(width, false);
  const int64_t R = rows;
  if (isMain && width == 200) {
    for (size_t c = 0; c < width; ++c) {
      // Five rows from r on count as dark when their mean is below 111. Both searches keep r at R
      // - 20 or less, so the five rows stay inside the image.
      auto dark = [&](int64_t r) {
        uint32_t sum = 0;
        for (int64_t q = r; q < r + 5; ++q) sum += at(static_cast<uint32_t>(q), c);
        return sum / 5 < 111;
      };
      first[c] = 15;
      for (int64_t r = 15; r < R - 19; ++r)
        if (dark(r)) { first[c] = r; break; }
      last[c] = R - 15;
      for (int64_t r = R - 20; r >= 15; --r)
        if (dark(r)) { last[c] = r; break; }
    }
    // The edge walks go by column number, whatever order the segment was read in.
    std::vector<size_t> byColumn(width);
    for (size_t i = 0; i < width; ++i) byColumn[i] = i;
    std::sort(byColumn.begin(), byColumn.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
    auto range = [&](size_t c) { return last[byColumn[c]] - first[byColumn[c]]; };
    auto take = [&](size_t c, size_t from) {
      first[byColumn[c]] = first[byColumn[from]];
      last[byColumn[c]] = last[byColumn[from]];
    };
    auto whiten = [&](size_t c) {
      for (uint32_t r = 0; r < rows; ++r) at(r, byColumn[c]) = 255;
    };
    const int64_t halfR = R / 2;
    for (size_t c = 100; c >= 1; --c) {
      // Walking outward from column 100, a range shorter than its inner neighbour's by more than
      // half the rows is replaced by the neighbour's, and the next column is measured against that
      // copy. One longer by as much marks the edge and ends the walk. With R = 400, a range of 90
      // beside 300 is replaced, and 380 beside 150 is marked.
      const int64_t d = range(c) - range(c + 1);
      if (d < -halfR) {
        take(c, c + 1);
      } else if (d > halfR) {
        marked[byColumn[c]] = true;
        break;
      }
    }
    // Columns from the mark out to column 1 are blanked; a mark in columns 1 to 3 blanks nothing.
    for (size_t c = 100; c >= 4; --c)
      if (marked[byColumn[c]]) {
        for (size_t k = c; k >= 1; --k) whiten(k);
        break;
      }
    for (size_t c = 100; c < width; ++c) {
      const int64_t d = range(c) - range(c - 1);
      if (d < -halfR) {
        take(c, c - 1);
      } else if (d > halfR) {
        marked[byColumn[c]] = true;
        break;
      }
    }
    for (size_t c = 100; c < width - 2; ++c)
      if (marked[byColumn[c]]) {
        for (size_t k = c; k < width; ++k) whiten(k);
        break;
      }
  }

  // 3. Column stretch over each column's finger range.
  for (size_t c = 0; c < width; ++c) {
    if (marked[c]) continue;
    const int64_t lo0 = std::clamp<int64_t>(first[c], 0, R), hi0 = std::clamp<int64_t>(last[c], 0, R);
    // From 21 rows on, q below is at least 1, so both quantiles rest on a real pixel count.
    if (hi0 - lo0 < 21) {
      for (uint32_t r = 0; r < rows; ++r) at(r, c) = 255;
      continue;
    }
    std::array<uint32_t, 256> hist{};
    int mn = 255, mx = 0;
    for (int64_t r = lo0; r < hi0; ++r) {
      const uint8_t b = at(static_cast<uint32_t>(r), c);
      ++hist[b];
      mn = std::min<int>(mn, b);
      mx = std::max<int>(mx, b);
    }
    if (mx - mn + 1 < 51) continue;
    // Five percent is cut off at each end: 200 rows give q = 10, so lo is the tenth darkest value
    // and hi the tenth brightest. The stretch is then applied to the column's full height, not
    // just the range. With lo = 40 and hi = 200, 100 becomes 60 * 255 / 160 = 95.
    const uint32_t q = static_cast<uint32_t>((hi0 - lo0) * 5 / 100);
    const int lo = quantileFromBottom(hist, q), hi = quantileFromTop(hist, q);
    if (hi - lo <= 50) continue;
    for (uint32_t r = 0; r < rows; ++r) {
      const int b = at(r, c);
      at(r, c) = static_cast<uint8_t>(b < lo ? 0 : (b > hi ? 255 : (b - lo) * 255 / (hi - lo)));
    }
  }

  // 4. Row equalisation through the histogram of the row's middle.
  if (width < 101) return;
  for (uint32_t r = 0; r < rows; ++r) {
    int mn = 255, mx = 0;
    for (size_t i = 0; i < width; ++i) {
      mn = std::min<int>(mn, at(r, i));
      mx = std::max<int>(mx, at(r, i));
    }
    if (mx - mn + 1 < 51) continue;
    std::array<uint32_t, 256> cum{};
    for (size_t i = 50; i + 51 <= width; ++i) ++cum[at(r, i)];
    for (int b = 1; b < 256; ++b) cum[b] += cum[b - 1];
    // This is the number of pixels counted above, and the return for widths below 101 keeps it at
    // 1 or more. With 200 columns and mx - mn = 204, a level that 25 of the 100 counted pixels do
    // not exceed becomes 25 * 204 / 100 = 51.
    const int64_t divisor = static_cast<int64_t>(width) - 100;
    for (size_t i = 0; i < width; ++i)
      at(r, i) = static_cast<uint8_t>(std::clamp<int64_t>(cum[at(r, i)] * int64_t{mx - mn} / divisor, 0, 255));
  }
}

}  // namespace

CoreParameters parametersFor(const Geometry& g) {
  CoreParameters p;
  p.segmentDistance = static_cast<uint32_t>(std::max(0, g.p5)) & 0xFF;
  p.timeBase = 500;
  const int32_t s12 = g.s1 + g.s2;
  p.sideWidth = static_cast<uint32_t>(std::max(0, s12));
  // With s1 = s2 = 32 and g = 64 the anchor is 48 - 32 = 16 and the offset 64 - 32 = 32.
  p.sideAnchor = g.s2 != 0 ? 3 * s12 / 4 - g.g / 2 : 0;
  p.sideOffset = g.s2 != 0 ? g.g - s12 / 2 : 0;
  p.twoSides = g.s2 != 0;
  // Zero makes selectLines derive the threshold from the capture.
  p.selectionThreshold = 0;
  p.mainWidth = static_cast<uint32_t>(std::max(0, g.w0));
  const int32_t gap0 = std::max(0, g.gap0());
  p.sideFirst = static_cast<uint32_t>(gap0 + g.w0 + 1);
  p.sideLast = static_cast<uint32_t>(gap0 + g.w0 + g.s1 + g.g + g.s2);
  return p;
}

uint32_t rowDifference(const uint8_t* a, const uint8_t* b, uint32_t W) {
  const uint32_t m = comparedWidth(W);
  uint32_t sum = 0;
  for (uint32_t j = 0; j < m; j += 2) sum += static_cast<uint32_t>(std::abs(int{a[j]} - int{b[j]}));
  return sum;
}

uint32_t adaptiveThreshold(const uint8_t* input, uint32_t W, uint32_t R) {
  if (R == 0 || W == 0) return 100;
  // Stays at 99 or below for any R, so 100 - p is never zero. For R = 2000, p is 80 and step 5:
  // rows 0 and 4, 5 and 9 and so on are compared, and t becomes the first bin by which more than
  // 80 percent of the pairs are counted.
  const int64_t p = floorDiv((static_cast<int64_t>(R) - 400) * 100, R);
  const int64_t step = std::clamp<int64_t>(100 / (100 - p), 1, 5);
  const uint32_t m = comparedWidth(W);
  const int64_t n = (static_cast<int64_t>(m) - 1) / 2 + 1;
  std::array<uint32_t, 512> hist{};
  int64_t N = 0;
  for (int64_t i = 0; i * step < static_cast<int64_t>(R) - step; ++i) {
    const size_t a = static_cast<size_t>(i * step), b = static_cast<size_t>(i * step + step - 1);
    const int64_t v = static_cast<int64_t>(rowDifference(input + a * W, input + b * W, W)) * 10 / n;
    ++hist[static_cast<size_t>(std::min<int64_t>(v, 511))];
    ++N;
  }
  int64_t t = 511, total = 0;
  for (int64_t bin = 0; bin < 512; ++bin) {
    total += hist[static_cast<size_t>(bin)];
    if (total * 100 > p * N) {
      t = bin;
      break;
    }
  }
  return static_cast<uint32_t>(std::clamp<int64_t>(t, 100, 400));
}

bool selectLines(CoreContext& c) {
  const uint32_t W = c.W, R = c.R;
  uint32_t t = c.p.selectionThreshold;
  if (t == 0)
    t = adaptiveThreshold(c.input, W, R);
  else
    t = std::clamp<uint32_t>(t, 10, 100);
  const uint32_t m = comparedWidth(W);
  // t is in tenths of a level per byte and about m / 2 bytes are summed: t = 100 and m = 200 give
  // 1000, a mean difference of 10 levels over 100 bytes.
  const uint32_t T = (t * m / 10) / 2;

  c.M.assign(R, 0);
  c.marks.assign(R, 2);
  uint32_t count = 1;  // input row 0 is selected row 0
  c.marks[0] = 3;
  uint32_t unselectedRun = 0;
  for (uint32_t r = 1; r < R; ++r) {
    // The reference is the selected row before the latest one, so slow movement can add up across
    // two selections.
    const uint32_t ref = count >= 2 ? c.M[count - 2] : c.M[0];
    if (rowDifference(c.inputRow(r), c.inputRow(ref), W) > T) {
      c.M[count++] = r;
      c.marks[r] = 3;
      // A gap of more than 15 unselected rows gets mark 0 on its first row and on the row that
      // ends it.
      if (unselectedRun > 15) {
        c.marks[r - unselectedRun] = 0;
        c.marks[r] = 0;
      }
      unselectedRun = 0;
    } else {
      ++unselectedRun;
    }
  }

  // Trim the map at big steps near its ends.
  const uint32_t K = count < R ? count : 0;
  if (K >= 2) {
    auto big = [&](uint32_t i) { return c.M[i] - c.M[i - 1] >= 10; };
    // start follows each big step until ten small ones in a row show steady movement; the second
    // loop does the same from the end. For 0, 40, 80, 81 and so on to 90, the map is cut to begin
    // at 80.
    uint32_t start = 0, small = 0;
    for (uint32_t i = 1; i < K; ++i) {
      if (big(i)) {
        small = 0;
        start = i;
      } else if (++small == 10) {
        break;
      }
    }
    uint32_t end = K - 1;
    small = 0;
    for (uint32_t i = K - 1; i > start + 1; --i) {
      if (big(i)) {
        end = i - 1;
        small = 0;
      } else if (++small == 10) {
        break;
      }
    }
    if (start > 0 && end >= start)
      std::memmove(c.M.data(), c.M.data() + start, static_cast<size_t>(end - start + 1) * sizeof(uint32_t));
    const uint32_t kept = end >= start ? end - start + 1 : 0;
    for (uint32_t i = kept; i < K; ++i) c.M[i] = 0;
  }

  // Copy the selected rows out, compacting the map with them.
  c.work.assign(static_cast<size_t>(R) * W, 255);
  uint32_t k = 0;
  for (uint32_t i = 0; i < R; ++i) {
    // Zero stands for an empty entry, so input row 0 is not copied even when it heads the map. k
    // never passes i, so compacting does not overwrite entries still to be read.
    if (c.M[i] == 0) continue;
    const uint32_t row = c.M[i];
    std::memcpy(c.workRow(k), c.inputRow(row), W);
    c.M[k++] = row;
  }
  for (uint32_t i = k; i < R; ++i) c.M[i] = 0;
  c.Rp = k;
  if (c.Rp < 100 || W < 1) {
    c.result |= 0x80000004u;
    c.canvasColumns = 0;
    c.canvasRows = 0;
    return false;
  }
  return true;
}

// Closes long gaps in the map by moving input rows down. For M = 5, 6, 40, 41 the step of 34 is a
// pause: row 40 moves to 7 and row 41 to 8, M becomes 5, 6, 7, 8 and R becomes 9. An entry is
// stored one step late, just before pos moves on, and the last one after the loop. The map keeps
// one entry per old entry unless the loop breaks early, so the work rows need no moving.
void removePauses(CoreContext& c) {
  if (c.Rp < 2) {
    c.M[0] = 0;
    c.J = 0;
    c.R = 1;
    c.Rp = 1;
    return;
  }
  // Once rows have moved, step i overwrites c.M[i - 1] just before the old value is needed as the
  // start of the row loop.
  const std::vector<uint32_t> M(c.M.begin(), c.M.begin() + c.Rp);  // the map before any move
  const std::vector<uint32_t> time(c.times, c.times + c.R);       // and the times
  const uint32_t Rp = c.Rp;
  uint32_t pos = M[0], k = 0;
  int32_t J = 0;
  bool moved = false;
  auto copyRow = [&](uint32_t from, uint32_t to) {
    if (from != to) std::memmove(c.inputRow(to), c.inputRow(from), c.W);
  };
  for (uint32_t i = 1; i < Rp; ++i) {
    const uint32_t d = M[i] - M[i - 1];
    uint32_t e = i, span = d;
    if (d > 10) {
      while (e < Rp - 1 && M[e + 1] - M[e] >= 11) ++e;
      // Consecutive steps of 11 or more are taken as one span, so a lone selected row inside a
      // rest does not split it.
      span = M[e] - M[i - 1];
    }
    if (span > 25) {
      // With direction 0, a pause past 80 percent of the selected rows ends the capture: the rows
      // from there on are dropped.
      if (c.direction == 0 && i > Rp * 80 / 100) break;
      for (uint32_t j = i; j <= e; ++j) {
        c.M[k++] = pos;
        ++pos;
        copyRow(M[j], pos);
        // Adds just the time from the row's direct predecessor in the old input, so the length of
        // the pause drops out of the times.
        c.times[pos] = c.times[pos - 1] + (time[M[j]] - time[M[j] - 1]);
      }
      ++J;
      moved = true;
      i = e;
    } else if (moved) {
      c.M[k++] = pos;
      for (uint32_t q = M[i - 1] + 1; q <= M[i]; ++q) {
        ++pos;
        copyRow(q, pos);
        c.times[pos] = c.times[pos - 1] + (time[q] - time[q - 1]);
      }
    } else {
      k = i;
      pos = M[i];
    }
  }
  c.M[k] = pos;
  c.R = pos + 1;
  c.Rp = k + 1;
  c.J = J;
}

// The main segment is read from its last column to its first and the side area from first to last,
// an order the droop correction depends on. Side columns beyond W are left out.
void normalise(uint8_t* image, uint32_t rows, uint32_t W, int64_t darkness, const CoreParameters& p) {
  std::vector<uint32_t> columns;
  const uint32_t mainEnd = std::min(p.mainWidth, W);
  for (uint32_t i = mainEnd; i > 0; --i) columns.push_back(i - 1);
  normaliseSegment(image, rows, W, columns, darkness, true);
  columns.clear();
  for (uint32_t i = p.sideFirst; i <= p.sideLast && i < W; ++i) columns.push_back(i);
  normaliseSegment(image, rows, W, columns, darkness, false);
}

}  // namespace zel::ravolte
