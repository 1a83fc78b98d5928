// SPDX-License-Identifier: LGPL-2.1-or-later
// Stages 4 and 5 of the flex reconstruction core: the vertical alignment of side and main
// segment with its offset validation, and the lateral alignment with its clean-up (declared in
// ravolte_core_context.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>

#include "image/processing/ravolte_core_context.h"

namespace zel::ravolte {

namespace {

// Number of row offsets tried for each row. Both tables list them in ascending order, so back() is
// the largest.
constexpr int kCandidates = 24;
constexpr std::array<int16_t, kCandidates> kShortTable = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                          13, 14, 15, 16, 18, 20, 22, 25, 30, 35, 40, 50};
// Used from 500 rows on. The steps widen toward the end, from 1 row at the start to 20 rows
// between 80 and 100.
constexpr std::array<int16_t, kCandidates> kLongTable = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                         13, 14, 16, 18, 20, 25, 32, 40, 50, 64, 80, 100};
// Bounds the score table at 8000 * 24 entries of 16 bits. validateOffsets refuses longer inputs
// and cleanUpLateral leaves them as they are.
constexpr uint32_t kMaxAlignedRows = 8000;
// Marks a shift with no comparison. alignVertically lets it compete as a large sum, while
// alignLaterally tests for it and stores kNoShift.
constexpr uint32_t kNoFit = 0xFFFFF;

// Saturates instead of wrapping, so a value out of range keeps its sign.
inline int16_t toInt16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

// The segment comparison of a side block against the main segment at one lateral shift.
class SegmentComparison {
 public:
  explicit SegmentComparison(const CoreContext& c) : m_W(c.W) {
    const int64_t half = c.W / 2;
    const int64_t P12 = c.p.sideWidth;
    // Centres a block of sideWidth columns in one half of the row. With W = 400, sideWidth = 40
    // and sideAnchor = 0, a is 80, the side block starts at column 280 and the main block at
    // column 80.
    const int64_t a = (half - P12) / 2;
    m_half = half;
    m_sideStart = half + a + c.p.sideAnchor;
    m_mainBase = c.p.sideAnchor + a;
    // With sideWidth = 40 and sideOffset = 0 the two pieces are 20 columns long and start 10
    // columns after and 30 columns before the block start.
    if (c.p.twoSides) {
      m_pieces = 2;
      m_length = P12 / 2;
      m_offset[0] = P12 / 4 + c.p.sideOffset;
      m_offset[1] = -(3 * P12 / 4);
    } else {
      m_pieces = 1;
      m_length = P12;
      m_offset[0] = 0;
    }
  }

  // kNoFit when the shift does not fit inside the rows.
  uint32_t sad(const uint8_t* side, const uint8_t* main, int64_t x) const {
    const int64_t mainStart = m_mainBase + x;
    if (mainStart < 0 || mainStart >= m_half) return kNoFit;
    // Starts at 1 so that a measured sum differs from 0, which alignVertically uses for a pair it
    // has not compared.
    uint32_t sum = 1;
    for (int piece = 0; piece < m_pieces; ++piece) {
      const int64_t s = m_sideStart + m_offset[piece], m = mainStart + m_offset[piece];
      // One piece outside the row rejects the whole shift, since sums over different numbers of
      // columns could not be compared.
      if (s < 0 || m < 0 || s + m_length > m_W || m + m_length > m_W) return kNoFit;
      for (int64_t i = 0; i < m_length; ++i) sum += static_cast<uint32_t>(std::abs(int{side[s + i]} - int{main[m + i]}));
    }
    return sum;
  }

 private:
  int64_t m_W, m_half = 0, m_sideStart = 0, m_mainBase = 0, m_length = 0;
  int m_pieces = 1;
  std::array<int64_t, 2> m_offset{};
};

// The slope of a flank followed from position i while the values keep rising.
template <typename T>
int64_t flankSlope(const T* v, int count, int i, int dir) {
  // The walk ends at the first value that is not higher, so the result is the mean rise per step
  // up to the nearest crest. Starting at the first of 100, 160, 250, 240 it is (250 - 100) / 2 =
  // 75.
  int j = i;
  while (j + dir >= 0 && j + dir < count && v[j + dir] > v[j]) j += dir;
  const int64_t length = std::abs(j - i);
  // The length is 0 when the neighbour is not higher or lies outside the array.
  return length == 0 ? 0 : (static_cast<int64_t>(v[j]) - static_cast<int64_t>(v[i])) / length;
}

// Speed of an offset d, and of a mean offset in thousandths; a zero divisor gives speed 0.
int64_t speedOf(const CoreContext& c, int64_t d) {
  // Offset and speed are inverse: twice the offset means half the speed, so one row weighs far
  // more at small offsets.
  const int64_t div = d * c.p.timeBase;
  return div == 0 ? 0 : static_cast<int64_t>(c.p.segmentDistance) * 50 * 1000000 / div;
}
int64_t speedOfMean(const CoreContext& c, int64_t m) {
  // Multiplying first keeps the fraction of the mean: 4500 with a timeBase of 100 gives 450, where
  // the whole offset 4 would give 400.
  const int64_t div = m * c.p.timeBase / 1000;
  return div == 0 ? 0 : static_cast<int64_t>(c.p.segmentDistance) * 50 * 1000000 / div;
}

// A run of good rows with both ends inclusive, so length() is one less than its number of rows.
// validateOffsets alone fills the other fields: mean in thousandths of an offset, and in left and
// right the agreement with that neighbour, 2 when near, 1 when far, 0 for none.
struct Stretch {
  int64_t start = 0, end = 0, mean = 0;
  int score = 0, left = 0, right = 0;
  int64_t length() const { return end - start; }
};

// Erosion of the bad rows between lo and hi (inclusive) in alternating searches.
template <typename Heal>
void erode(std::vector<uint8_t>& bad, int64_t lo, int64_t hi, Heal heals) {
  // Each bad run is shortened from its ends by comparing its rows with the good row beside it.
  // That reference stays put while the healing moves away, so a slow drift is not followed.
  int64_t k = lo;
  while (k <= hi) {
    while (k <= hi && bad[static_cast<size_t>(k)]) ++k;  // a good row
    if (k > hi) break;
    for (int64_t j = k - 1; j >= lo; --j) {
      if (!bad[static_cast<size_t>(j)]) continue;
      // Asks for a further bad row beyond j, so the last bad row of a run stays and still
      // separates two stretches.
      if (j - 1 >= 0 && bad[static_cast<size_t>(j - 1)] && heals(j, k)) {
        bad[static_cast<size_t>(j)] = 0;
        continue;
      }
      break;
    }
    while (k <= hi && !bad[static_cast<size_t>(k)]) ++k;  // a bad row
    if (k > hi) break;
    // From here the good row k0 - 1 before the run is the reference.
    const int64_t k0 = k;
    int64_t j = k0;
    for (; j <= hi; ++j) {
      if (!bad[static_cast<size_t>(j)]) continue;
      // This reads one entry past hi, so bad must reach that far; both callers size it Rp + 2.
      if (bad[static_cast<size_t>(j + 1)] && heals(j, k0 - 1)) {
        bad[static_cast<size_t>(j)] = 0;
        continue;
      }
      break;
    }
    k = j + 1;
  }
}

// Runs of at least 10 good rows between lo and hi that a bad row ends.
std::vector<Stretch> stretchesOf(const std::vector<uint8_t>& bad, int64_t lo, int64_t hi, size_t maxCount) {
  std::vector<Stretch> out;
  int64_t runStart = -1;
  for (int64_t r = lo; r <= hi && out.size() < maxCount; ++r) {
    if (!bad[static_cast<size_t>(r)]) {
      if (runStart < 0) runStart = r;
    } else {
      // Good rows 4 to 13 before a bad row 14 give 14 - 4 = 10 and are returned as {4, 13}; nine
      // rows would be dropped.
      if (runStart >= 0 && r - runStart >= 10) out.push_back({runStart, r - 1});
      runStart = -1;
    }
  }
  return out;
}

}  // namespace

// Finds for row k the offset D[k] to the row whose main segment best matches the side segment of
// k. Pairs are scored, gaps filled, and sums over five rows searched for a minimum;
// validateOffsets then rewrites doubtful values and a median smooths the result.
void alignVertically(CoreContext& c) {
  const uint32_t Rp = c.Rp;
  c.D.assign(std::max<uint32_t>(c.R, 1), 0);
  const uint32_t R2 = std::min(Rp, kMaxAlignedRows);
  const auto& table = Rp >= 500 ? kLongTable : kShortTable;
  const int64_t omax = table.back();
  const SegmentComparison cmp(c);

  std::vector<uint16_t> scores;
  try {
    scores.assign(static_cast<size_t>(R2) * kCandidates, 0);
  } catch (const std::bad_alloc&) {
    // D stays all zero in this case. The top bit is the one judge reads as a rejection.
    c.result |= 0x80000000u;
    return;
  }
  auto score = [&](uint32_t r, int o) -> uint16_t& { return scores[static_cast<size_t>(r) * kCandidates + static_cast<size_t>(o)]; };
  for (uint32_t r = 0; r < R2; ++r) {
    for (int o = 0; o < kCandidates; ++o) {
      const uint32_t other = r + static_cast<uint32_t>(table[static_cast<size_t>(o)]);
      // A partner past the end leaves the score at 0, to be filled in below.
      if (other >= R2) continue;
      uint32_t best = kNoFit;
      // The best lateral shift counts, so sideways movement between the two rows does not hide a
      // match.
      for (int64_t x = c.p.searchStart; x <= c.p.searchEnd; ++x)
        best = std::min(best, cmp.sad(c.workRow(r), c.workRow(other), x));
      // Clipped to fit the 16-bit table. A pair for which no shift fits gets 65535 and looks like
      // the worst match.
      score(r, o) = static_cast<uint16_t>(std::min<uint32_t>(best, 65535));
    }
  }
  if (R2 >= 1) {
    for (int64_t r = R2 / 2; r >= 0; --r)
      for (int o = 0; o < kCandidates; ++o)
        if (score(static_cast<uint32_t>(r), o) == 0 && r + 1 < R2)
          score(static_cast<uint32_t>(r), o) = score(static_cast<uint32_t>(r + 1), o);
    // Walks outward from the middle, so a filled row can feed the next one. With 1000 rows and
    // offset 100, rows 900 to 999 take the score of row 899.
    for (uint32_t r = R2 / 2; r < R2; ++r)
      for (int o = 0; o < kCandidates; ++o)
        if (score(r, o) == 0 && r >= 1) score(r, o) = score(r - 1, o);
  }

  // Leaves at least one row for the loop: 55 rows with the short table give kEnd = 55 - 50 - 3 =
  // 2. With fewer rows D stays 0.
  if (static_cast<int64_t>(Rp) - omax >= 5) {
    const int64_t kEnd = static_cast<int64_t>(R2) - omax - 3;
    std::array<int64_t, kCandidates> s{};
    for (int64_t k = 2; k <= kEnd; ++k) {
      for (int o = 0; o < kCandidates; ++o) {
        s[static_cast<size_t>(o)] = 0;
        for (int64_t r = k - 2; r <= k + 2; ++r) s[static_cast<size_t>(o)] += score(static_cast<uint32_t>(r), o);
      }
      const auto [mn, mx] = std::minmax_element(s.begin(), s.end());
      const int64_t spread = *mx - *mn;
      int chosen = -1;
      // A nearly flat curve holds no clear match, and the row gets offset 0, which validateOffsets
      // treats as bad.
      if (spread > 2000) {
        const int64_t shallow = spread * 10 / 100;
        // The first and last candidates lack a neighbour on one side, so offset 1 and the largest
        // offset cannot be chosen.
        for (int i = 1; i < kCandidates - 1; ++i) {
          const int64_t v = s[static_cast<size_t>(i)];
          if (!(v < s[static_cast<size_t>(i - 1)] && v < s[static_cast<size_t>(i + 1)])) continue;
          // A minimum is dropped when its sum is high and both flanks rise by at most a tenth of
          // the spread per table step. One steep flank is enough to keep it.
          if (v >= 12000 && flankSlope(s.data(), kCandidates, i, -1) <= shallow &&
              flankSlope(s.data(), kCandidates, i, 1) <= shallow)
            continue;
          // The lowest minimum wins, and equal ones leave the smaller offset.
          if (chosen < 0 || v < s[static_cast<size_t>(chosen)]) chosen = i;
        }
      }
      c.D[static_cast<size_t>(k)] = chosen < 0 ? 0 : table[static_cast<size_t>(chosen)];
    }
    // Rows 0 and 1 have no full window of five rows.
    if (Rp > 2) c.D[0] = c.D[1] = c.D[2];
  }

  // Validation runs before the median, which could smooth away the zeros and jumps it looks for.
  // After a failure the work goes on with what D then holds.
  if (!validateOffsets(c)) c.result |= 0x80002000u;

  // Median of nine, the first value of the window with the most balanced count.
  const std::vector<int16_t> d(c.D.begin(), c.D.begin() + Rp);
  // Reads the copy, so rows already smoothed do not affect later ones. The window shrinks at both
  // ends.
  for (int64_t k = 0; k < Rp; ++k) {
    const int64_t lo = std::max<int64_t>(0, k - 4), hi = std::min<int64_t>(Rp - 1, k + 4);
    int64_t bestScore = std::numeric_limits<int64_t>::max();
    int16_t best = d[static_cast<size_t>(k)];
    for (int64_t i = lo; i <= hi; ++i) {
      int64_t greater = 0, smaller = 0;
      for (int64_t j = lo; j <= hi; ++j) {
        greater += d[static_cast<size_t>(j)] > d[static_cast<size_t>(i)];
        smaller += d[static_cast<size_t>(j)] < d[static_cast<size_t>(i)];
      }
      // In 5 5 5 6 6 7 9 9 9 the value 6 has four greater and three smaller values, a difference
      // of 1, and beats 7 with a difference of 2.
      if (std::abs(greater - smaller) < bestScore) {
        bestScore = std::abs(greater - smaller);
        best = d[static_cast<size_t>(i)];
      }
    }
    c.D[static_cast<size_t>(k)] = best;
  }
}

// Marks rows whose neighbourhood in D is inconsistent, joins the others into stretches, keeps
// those that fit the strongest one and rewrites the rows between and outside them. Fewer than 10
// or more than kMaxAlignedRows rows return false with D unchanged; a later false comes with D
// already rewritten.
bool validateOffsets(CoreContext& c) {
  const int64_t Rp = c.Rp;
  if (Rp > static_cast<int64_t>(kMaxAlignedRows)) return false;
  auto D = [&](int64_t k) -> int16_t& { return c.D[static_cast<size_t>(k)]; };
  const int64_t P8 = c.p.timeBase;
  std::vector<uint8_t> bad(static_cast<size_t>(Rp) + 2, 0);
  const int64_t lo = 4, hi = Rp - 6;
  if (hi < lo) return false;

  for (int64_t k = lo; k <= hi; ++k) {
    int64_t mn = D(k - 4), mx = D(k - 4);
    for (int64_t j = k - 4; j <= k + 4; ++j) {
      mn = std::min<int64_t>(mn, D(j));
      mx = std::max<int64_t>(mx, D(j));
    }
    // The smaller offset gives the higher speed. The range must also exceed 2, because at small
    // offsets a single row changes the speed greatly: from 1 to 2 it halves.
    bad[static_cast<size_t>(k)] = D(k) == 0 || mn < 1 || (speedOf(c, mn) - speedOf(c, mx) > P8 * 9 && mx - mn > 2);
  }
  // Rows 0 to 3 have no window of their own. Marking them bad also lets erode heal row lo, which
  // needs a bad row before it.
  if (bad[static_cast<size_t>(lo)])
    for (int64_t k = 0; k < lo; ++k) { bad[static_cast<size_t>(k)] = 1; D(k) = 0; }
  if (bad[static_cast<size_t>(hi)])
    for (int64_t k = hi + 1; k < Rp; ++k) { bad[static_cast<size_t>(k)] = 1; D(k) = 0; }

  // The second test serves small offsets, where one row is already a large step in speed.
  erode(bad, lo, hi, [&](int64_t j, int64_t ref) {
    if (D(j) == 0 || ref < 0) return false;
    return std::llabs(speedOf(c, D(ref)) - speedOf(c, D(j))) < P8 || std::abs(D(j) - D(ref)) <= 1;
  });

  std::vector<Stretch> st = stretchesOf(bad, lo, hi, static_cast<size_t>(Rp / 10));
  for (Stretch& s : st) {
    int64_t sum = 0;
    for (int64_t r = s.start; r <= s.end; ++r) sum += D(r);
    // Ten rows that add up to 45 give 4500, keeping the half that a whole-number mean would lose.
    s.mean = sum * 1000 / (s.end - s.start + 1);
  }
  auto M = [&](int64_t k) { return static_cast<int64_t>(c.M[static_cast<size_t>(k)]); };
  auto disagree = [&](const Stretch& a, const Stretch& b) {
    // Distance between the middles of the stretches, counted in input rows through M. The earlier
    // stretch must be passed first, or the sign turns and the speed test loses its meaning.
    const int64_t distance = (M(b.start) + M(b.end) - M(a.start) - M(a.end)) / 2;
    return std::llabs(speedOfMean(c, a.mean) - speedOfMean(c, b.mean)) > P8 * distance &&
           std::llabs(a.mean - b.mean) > 4000;
  };
  const size_t n = st.size();
  // A long stretch with two near, agreeing neighbours gets 4 + 2 + 2 = 8. The point for a missing
  // neighbour keeps the first and last stretch from falling too far behind.
  for (size_t i = 0; i < n; ++i) {
    Stretch& s = st[i];
    if (s.length() >= 30) s.score += 4;
    if (i == 0) {
      s.score += 1;
    } else if (!disagree(st[i - 1], s)) {
      const bool near = s.start - st[i - 1].end < 100;
      s.score += near ? 2 : 1;
      s.left = near ? 2 : 1;
    }
    if (i + 1 == n) {
      s.score += 1;
    } else if (!disagree(s, st[i + 1])) {
      const bool near = st[i + 1].start - s.end < 100;
      s.score += near ? 2 : 1;
      s.right = near ? 2 : 1;
    }
  }
  // A stretch of score 4 or more backs a near, agreeing successor and weakens a disagreeing one.
  // Raised scores count at once, so support can run along the chain; the last stretch gains 2,
  // having one neighbour.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (st[i].score < 4) continue;
    Stretch& next = st[i + 1];
    if (next.left == 2) next.score += i + 2 == n ? 2 : 1;
    else if (next.left == 0) next.score -= 1;
  }
  // The same from the end backward, on the scores the forward pass has left.
  for (size_t i = n; i-- > 1;) {
    if (st[i].score < 4) continue;
    Stretch& prev = st[i - 1];
    if (prev.right == 2) prev.score += i - 1 == 0 ? 2 : 1;
    else if (prev.right == 0) prev.score -= 1;
  }
  if (n > 0) {
    // The highest score wins, then the greater length, then the earlier position.
    size_t ref = 0;
    for (size_t i = 1; i < n; ++i)
      if (st[i].score > st[ref].score || (st[i].score == st[ref].score && st[i].length() > st[ref].length())) ref = i;
    st[ref].score = 8;
    // Of two clashing neighbours the one with the lower score goes, or the shorter at equal
    // scores, unless its length() is 50 or more.
    auto dropLower = [&](Stretch& s, Stretch& other) {
      Stretch* lower = nullptr;
      if (s.score != other.score) lower = s.score < other.score ? &s : &other;
      else lower = other.length() < s.length() ? &other : &s;
      if (lower->length() < 50) lower->score = 0;
    };
    size_t r = ref;
    // Walks from the reference toward the start. The comparison stretch r moves on just to one
    // that agrees with it and scores above 4, so a weak stretch cannot lead the chain astray.
    for (size_t i = ref; i-- > 0;) {
      Stretch& s = st[i];
      if (disagree(s, st[r])) {
        if (s.length() < 50) s.score = 0;
        continue;
      }
      // The stretch agrees with r but clashes with its direct neighbour.
      if (s.right == 0) dropLower(s, st[i + 1]);
      if (s.score > 4) r = i;
    }
    r = ref;
    for (size_t i = ref + 1; i < n; ++i) {
      Stretch& s = st[i];
      if (disagree(st[r], s)) {
        if (s.length() < 50) s.score = 0;
        continue;
      }
      if (s.left == 0) dropLower(s, st[i - 1]);
      if (s.score > 4) r = i;
    }
  }
  std::vector<Stretch> kept;
  for (const Stretch& s : st)
    if (s.score > 0) kept.push_back(s);

  // With no stretch left, D gets one value throughout: the mean of the offsets of size 2 or more,
  // or 8 if there are none.
  if (kept.empty()) {
    int64_t sum = 0, count = 0;
    for (int64_t k = 0; k < Rp; ++k)
      if (std::abs(D(k)) >= 2) { sum += D(k); ++count; }
    const int16_t fill = count == 0 ? 8 : toInt16(sum / count);
    for (int64_t k = 0; k < Rp; ++k) D(k) = fill;
    return false;
  }
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    const Stretch& a = kept[i];
    const Stretch& b = kept[i + 1];
    const int16_t d1 = D(a.end - 1), d2 = D(b.start + 1);
    const int64_t s1 = speedOf(c, d1), s2 = speedOf(c, d2);
    for (int64_t r = a.end; r <= b.start; ++r) {
      if (d1 == d2 || b.start == a.end) {
        D(r) = d1;
        continue;
      }
      // Interpolates the speed, not the offset. Halfway between offsets 4 and 12 the mean of 1/4
      // and 1/12 is 1/6, which gives an offset of about 6 instead of 8.
      const int64_t speed = s1 + (r - a.end) * (s2 - s1) / (b.start - a.end);
      const int64_t div = speed * P8;
      D(r) = div == 0 ? d1 : toInt16(static_cast<int64_t>(c.p.segmentDistance) * 50 * 1000000 / div);
    }
  }
  const int16_t head = D(kept.front().start + 1), tail = D(kept.back().end - 1);
  for (int64_t r = 0; r <= kept.front().start; ++r) D(r) = head;
  for (int64_t r = kept.back().end; r < Rp; ++r) D(r) = tail;
  int64_t covered = 0;
  for (const Stretch& s : kept) covered += s.length();
  // With 1000 rows a single stretch of 101 rows suffices, since its length() is 100.
  return covered >= Rp / 10 || kept.size() >= 5;
}

// Measures the sideways shift on the row pairs that D fixes, so D and M must be final. Sums for
// each shift are averaged over up to eleven rows, and the clearest minimum goes to H.
void alignLaterally(CoreContext& c) {
  const int64_t Rp = c.Rp;
  c.H.assign(std::max<uint32_t>(c.R, 1), kNoShift);
  const SegmentComparison cmp(c);
  // Covers at least the shifts -2 to 2, so the search has inner points with two neighbours.
  const int64_t x0 = std::min<int64_t>(c.p.searchStart, -2), x1 = std::max<int64_t>(c.p.searchEnd, 2);
  const int count = static_cast<int>(x1 - x0 + 1);
  std::vector<int32_t> profile(static_cast<size_t>(Rp) * static_cast<size_t>(count), kNoShift);
  auto P = [&](int64_t k, int i) -> int32_t& { return profile[static_cast<size_t>(k) * static_cast<size_t>(count) + static_cast<size_t>(i)]; };
  for (int64_t k = 0; k < Rp; ++k) {
    const int64_t other = k + c.D[static_cast<size_t>(k)];
    if (other < 0 || other >= Rp) continue;
    const uint8_t* side = c.inputRow(c.M[static_cast<size_t>(k)]);
    const uint8_t* main = c.inputRow(c.M[static_cast<size_t>(other)]);
    for (int i = 0; i < count; ++i) {
      const uint32_t v = cmp.sad(side, main, x0 + i);
      // Capped one below kNoShift so that a large sum cannot be taken for the mark.
      P(k, i) = v == kNoFit ? kNoShift : static_cast<int32_t>(std::min<uint32_t>(v, kNoShift - 1));
    }
  }
  std::vector<int32_t> smooth(static_cast<size_t>(count));
  for (int64_t k = 0; k < Rp; ++k) {
    for (int i = 0; i < count; ++i) {
      smooth[static_cast<size_t>(i)] = P(k, i);
      if (P(k, i) == kNoShift) continue;
      int64_t sum = 0, n = 0;
      // Row k itself has a value here, so n is at least 1.
      for (int64_t j = std::max<int64_t>(0, k - 5); j <= std::min<int64_t>(Rp - 1, k + 5); ++j)
        if (P(j, i) != kNoShift) { sum += P(j, i); ++n; }
      smooth[static_cast<size_t>(i)] = static_cast<int32_t>(sum / n);
    }
    // The smoothed profile goes to its own buffer: the neighbours read the unsmoothed one.
    const auto [mn, mx] = std::minmax_element(smooth.begin(), smooth.end());
    const int64_t spread = static_cast<int64_t>(*mx) - *mn;
    int chosen = -1;
    if (spread > 1000) {
      const int64_t steep = spread * 10 / 100;
      for (int i = 1; i < count - 1; ++i) {
        const int32_t v = smooth[static_cast<size_t>(i)];
        if (!(v < smooth[static_cast<size_t>(i - 1)] && v < smooth[static_cast<size_t>(i + 1)])) continue;
        // Unlike in alignVertically, two shallow flanks drop a minimum however low it is.
        if (flankSlope(smooth.data(), count, i, -1) <= steep && flankSlope(smooth.data(), count, i, 1) <= steep) continue;
        if (chosen < 0 || v < smooth[static_cast<size_t>(chosen)]) chosen = i;
      }
    }
    // H holds thousandths of a column with the sign reversed: x0 = -2 and chosen = 3 mean a shift
    // of 1 and give -1000.
    c.H[static_cast<size_t>(k)] = chosen < 0 ? kNoShift : toInt16(-1000 * (x0 + chosen));
  }
  cleanUpLateral(c);
}

// Keeps the stretches where H is constant and changes slowly enough from one to the next, then
// interpolates between them.
void cleanUpLateral(CoreContext& c) {
  const int64_t Rp = c.Rp;
  if (Rp > static_cast<int64_t>(kMaxAlignedRows) || Rp < 11) return;
  auto H = [&](int64_t k) -> int16_t& { return c.H[static_cast<size_t>(k)]; };
  std::vector<uint8_t> bad(static_cast<size_t>(Rp) + 2, 0);
  const int64_t lo = 5, hi = Rp - 7;
  for (int64_t k = lo; k <= hi; ++k)
    for (int64_t j = k - 5; j <= k + 5; ++j)
      if (H(j) != H(k) || H(j) == kNoShift) { bad[static_cast<size_t>(k)] = 1; break; }
  if (bad[static_cast<size_t>(lo)])
    for (int64_t k = 0; k < lo; ++k) { bad[static_cast<size_t>(k)] = 1; H(k) = 0; }
  if (bad[static_cast<size_t>(hi)])
    for (int64_t k = hi + 1; k < Rp; ++k) { bad[static_cast<size_t>(k)] = 1; H(k) = 0; }
  // If the shift changes at row 100, rows 95 to 104 start out bad. Rows 95 to 99 heal from row 94
  // and rows 104 to 101 from row 105, which leaves row 100 as the border.
  erode(bad, lo, hi, [&](int64_t j, int64_t ref) { return ref >= 0 && H(j) == H(ref); });

  std::vector<Stretch> st = stretchesOf(bad, lo, hi, 191);
  std::vector<Stretch> kept;
  if (!st.empty()) {
    size_t ref = 0;
    for (size_t i = 1; i < st.size(); ++i)
      if (st[i].length() > st[ref].length()) ref = i;
    std::vector<bool> keep(st.size(), true);
    size_t r = ref;
    for (size_t i = ref; i-- > 0;) {
      // Asks for 20 rows of distance per column of change: a change of 3000 needs 60 rows. A
      // dropped stretch does not become the next reference.
      if (st[r].start - st[i].end < std::abs(H(st[r].start) - H(st[i].end)) * 20 / 1000) keep[i] = false;
      else r = i;
    }
    r = ref;
    for (size_t i = ref + 1; i < st.size(); ++i) {
      if (st[i].start - st[r].end < std::abs(H(st[r].end) - H(st[i].start)) * 20 / 1000) keep[i] = false;
      else r = i;
    }
    for (size_t i = 0; i < st.size(); ++i)
      if (keep[i]) kept.push_back(st[i]);
  }
  int64_t covered = 0;
  for (const Stretch& s : kept) covered += s.length();
  // This also catches an empty kept, so front() and back() below have an element.
  if (covered * 10 < Rp) {
    for (int64_t k = 0; k < Rp; ++k) H(k) = 0;
    return;
  }
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    const Stretch& a = kept[i];
    const Stretch& b = kept[i + 1];
    // From 0 to 2000 over a gap of 10 rows, H grows by 200 per row.
    const int64_t h1 = H(a.end - 1), h2 = H(b.start + 1);
    for (int64_t r = a.end; r <= b.start; ++r)
      H(r) = h1 == h2 || b.start == a.end ? toInt16(h1) : toInt16(h1 + (r - a.end) * (h2 - h1) / (b.start - a.end));
  }
  const int16_t head = H(kept.front().start + 1), tail = H(kept.back().end - 1);
  for (int64_t r = 0; r <= kept.front().start; ++r) H(r) = head;
  for (int64_t r = kept.back().end; r < Rp; ++r) H(r) = tail;
}

}  // namespace zel::ravolte
