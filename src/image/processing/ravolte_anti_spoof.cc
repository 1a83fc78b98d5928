// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ravolte_anti_spoof.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "image/sensor_data.h"
#include "utility/library_settings.h"
#include "utility/vtrace.h"

namespace zel::ravolte {

namespace {

// Columns of the alternative lines the measures and the finger signal read.
constexpr uint32_t kAltFirst = 8;
constexpr uint32_t kAltLast = 200;
// The third measure's columns, and the baseline it compares with.
constexpr uint32_t kThirdFirst = 6;
constexpr uint32_t kThirdLast = 203;
constexpr uint32_t kThirdBaselineLast = 204;
constexpr uint32_t kAltGainColumn = 272;
constexpr int32_t kBaselineMeasureMinimum = 25;

AntiSpoofParameters builtIn(int level) {
  AntiSpoofParameters p;
  p.c0 = 110, p.c1 = -0.25, p.c2 = 0.0;
  p.test2SelectorA = 2, p.test2SelectorB = 0, p.test2ModeA = 7, p.test2ModeB = 7;
  p.test1SelectorA = 2, p.test1SelectorB = 0, p.test1ModeA = 7, p.test1ModeB = 7;
  p.d0 = level == 1 ? -10 : (level == 2 ? -25 : -55);
  p.d1 = level == 1 ? 1.2 : (level == 2 ? 1.3 : 1.5);
  p.d2 = 0.0;
  p.test1LowerGate = level == 1 ? 100 : 110;
  p.test2LowerGate = 75;
  p.test1UpperGate = level == 3 ? 150 : 140;
  p.field19 = 100;
  p.markPercent = 50;
  return p;
}

int levelIndex(uint32_t level) { return level >= 1 && level <= 3 ? static_cast<int>(level) : 1; }

// The process's sets: registry pairs change them for the rest of the process.
struct ParameterSets {
  std::mutex lock;
  std::array<AntiSpoofParameters, kSecurityLevels> sets{builtIn(1), builtIn(2), builtIn(3)};
};
ParameterSets& parameterSets() {
  static ParameterSets sets;
  return sets;
}

// A channel sample as a whole number; NaN and huge values from a file stay finite.
inline int32_t whole(float v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(v, -1.0e6f, 1.0e6f));
}

int32_t floorHalf(int64_t sum) { return static_cast<int32_t>(sum >= 0 ? sum / 2 : -((-sum + 1) / 2)); }

// The columns first ... last of a channel as it is: a first column past the channel's width
// moves to its last column, and the range ends at that column. False for a channel without
// columns or rows.
bool clampColumns(const VArray& channel, uint32_t* first, uint32_t* last) {
  if (channel.Cols() == 0 || channel.Rows() == 0) return false;
  const uint32_t end = channel.Cols() - 1;
  *first = std::min(*first, end);
  *last = std::min(std::max(*last, *first), end);
  return true;
}

// The integer mean of the columns over the channel's last lines/10 lines (at least one).
int32_t channelBaseline(const VArray& channel, uint32_t first, uint32_t last) {
  const uint32_t lines = channel.Rows();
  const uint32_t take = std::max<uint32_t>(1, lines / 10);
  int64_t sum = 0;
  int64_t count = 0;
  for (uint32_t r = lines - take; r < lines; ++r) {
    const float* row = channel.RowData(r);
    for (uint32_t c = first; c <= last; ++c) sum += whole(row[c]);
    count += last - first + 1;
  }
  return count > 0 ? static_cast<int32_t>(sum / count) : 0;
}

// The five per-line values of a channel's columns (mean, median, extreme, 90th and 10th
// percentile), each minus the baseline. The extreme is the smallest value for the alternative
// lines and the largest for the inline readings.
struct LineValues {
  std::vector<std::array<int32_t, 5>> lines;
};
LineValues lineValues(const VArray& channel, uint32_t first, uint32_t last, int32_t baseline, bool smallest) {
  LineValues out;
  std::vector<int32_t> v;
  const uint32_t n = last - first + 1;
  for (uint32_t r = 0; r < channel.Rows(); ++r) {
    const float* row = channel.RowData(r);
    v.clear();
    int64_t sum = 0;
    for (uint32_t c = first; c <= last; ++c) {
      v.push_back(whole(row[c]));
      sum += v.back();
    }
    std::sort(v.begin(), v.end());
    std::array<int32_t, 5> x{};
    x[0] = static_cast<int32_t>(sum / n);
    x[1] = v[n / 2];
    x[2] = smallest ? v.front() : v.back();
    x[3] = v[std::min(9 * n / 10, n - 1)];
    x[4] = v[n / 10];
    for (int32_t& e : x) e -= baseline;
    out.lines.push_back(x);
  }
  return out;
}

// A measure's per-line value by its column combination, negated.
int32_t combine(const std::array<int32_t, 5>& x, int code) {
  int32_t v;
  switch (code) {
    case 0: v = x[0]; break;
    case 1: v = x[1]; break;
    case 3: v = x[4]; break;
    case 4: v = x[3]; break;
    case 8: v = x[1] + x[2]; break;
    case 10: v = x[3] + x[4]; break;
    default: v = x[2]; break;
  }
  return -v;
}

int64_t pick(const SeriesStatistics& st, int selector) {
  const int64_t s0 = st.s[0], s1 = st.s[1], s2 = st.s[2], s3 = st.s[3], s4 = st.s[4];
  switch (selector) {
    case 0: return s0;
    case 1: return s1;
    case 3: return s4;
    case 4: return s3;
    case 5: return s2 * s0;
    case 6: return s2 * s1;
    case 7: return s1 != 0 ? s2 * s2 / s1 : 0;
    case 8: return s2 - s1;
    case 9: return 2 * s2 - s1;
    default: return s2;
  }
}

inline int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A bound c + k1 a + k2 a^2, truncated.
int32_t bound(int32_t c, double k1, double k2, int32_t a) {
  const double v = c + k1 * a + k2 * static_cast<double>(a) * a;
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The registry's pairs for a level, read each call (the setting reloads).
std::vector<uint8_t> registryPairs(uint32_t level) {
  std::vector<uint8_t> data;
  try {
    auto setting = settings::makeAntiSpoofParameters(level);
    if (!setting) return data;
    const int32_t length = setting->getBinary(nullptr, 0);
    if (length <= 0) return data;
    data.resize(static_cast<size_t>(length));
    const int32_t got = setting->getBinary(data.data(), length);
    data.resize(static_cast<size_t>(std::max(0, got)));
  } catch (...) {
    data.clear();
  }
  return data;
}

}  // namespace

AntiSpoofParameters builtInAntiSpoofParameters(uint32_t level) { return builtIn(levelIndex(level)); }

void applyAntiSpoofPairs(AntiSpoofParameters* p, const uint8_t* data, size_t length) {
  if (p == nullptr || data == nullptr) return;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const uint8_t index = data[i];
    const uint8_t value = data[i + 1];
    const int8_t signedValue = static_cast<int8_t>(value);
    switch (index) {
      case 0: p->c0 = signedValue; break;
      case 1: p->c1 = signedValue / 10.0; break;
      case 2: p->c2 = signedValue / 10.0; break;
      case 3: p->test2SelectorA = value; break;
      case 4: p->test2SelectorB = value; break;
      case 5: p->test2ModeA = value; break;
      case 6: p->test2ModeB = value; break;
      case 7: p->field7 = value; break;
      case 8: p->d0 = signedValue; break;
      case 9: p->d1 = signedValue / 10.0; break;
      case 10: p->d2 = signedValue / 10.0; break;
      case 11: p->test1SelectorA = value; break;
      case 12: p->test1SelectorB = value; break;
      case 13: p->test1ModeA = value; break;
      case 14: p->test1ModeB = value; break;
      case 15: p->field15 = value; break;
      case 16: p->test1LowerGate = value; break;
      case 17: p->test2LowerGate = value; break;
      case 18: p->test1UpperGate = value; break;
      case 19: p->field19 = value; break;
      case 20: p->markPercent = value; break;
      default: break;  // past the set
    }
  }
}

bool passesTest1(const AntiSpoofParameters& p, int32_t a1, int32_t b1) {
  if (a1 < p.test1LowerGate) return false;
  if (a1 > p.test1UpperGate) return true;
  return b1 <= bound(p.d0, p.d1, p.d2, a1);
}

bool passesTest2(const AntiSpoofParameters& p, int32_t a2, int32_t b2) {
  return b2 >= p.test2LowerGate && b2 > bound(p.c0, p.c1, p.c2, a2);
}

AntiSpoofParameters currentAntiSpoofParameters(uint32_t level) {
  ParameterSets& sets = parameterSets();
  std::lock_guard<std::mutex> lock(sets.lock);
  return sets.sets[static_cast<size_t>(levelIndex(level) - 1)];
}

void resetAntiSpoofParametersForTesting() {
  ParameterSets& sets = parameterSets();
  std::lock_guard<std::mutex> lock(sets.lock);
  for (int l = 1; l <= kSecurityLevels; ++l) sets.sets[static_cast<size_t>(l - 1)] = builtIn(l);
}

SeriesStatistics seriesStatistics(const std::vector<int32_t>& x) {
  SeriesStatistics st;
  const int32_t n = static_cast<int32_t>(std::min<size_t>(x.size(), INT32_MAX));
  if (n < 3) return st;
  const int32_t tail = std::min(n - 2, 5);
  int64_t sum = 0;
  for (int32_t i = n - tail; i < n; ++i) sum += x[i];
  const int32_t mean = static_cast<int32_t>(sum / tail);
  int32_t hi = mean, lo = mean;
  for (int32_t i = 0; i <= n - 2; ++i) hi = std::max(hi, x[i]), lo = std::min(lo, x[i]);
  const int64_t level = static_cast<int64_t>(mean) + std::max<int64_t>(1, (static_cast<int64_t>(hi) - lo) / 5);
  st.level = clamp32(level);

  std::vector<int32_t> values;
  int32_t i = n - 1;
  while (i >= 0) {
    while (i >= 0 && x[i] < level) --i;
    if (i < 0) break;
    const int32_t runLast = i;
    while (i > 0 && x[i] >= level) --i;
    // i is the first earlier value below the level, or x[0]; the statistics start there.
    const int32_t runFirst = i;
    values.assign(x.begin() + runFirst, x.begin() + runLast + 1);
    const size_t m = values.size();
    int64_t total = 0;
    int32_t largest = INT32_MIN;
    for (int32_t v : values) total += v, largest = std::max(largest, v);
    std::vector<int32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    SeriesStatistics candidate;
    candidate.level = st.level;
    candidate.s[0] = static_cast<int32_t>(total / static_cast<int64_t>(m));
    candidate.s[1] = sorted[m / 2];
    candidate.s[2] = largest;
    candidate.s[3] = std::min(sorted[std::min(9 * m / 10, m - 1)], largest);
    candidate.s[4] = sorted[m / 10];
    if (candidate.s[2] >= 2 && candidate.s[1] >= 1) {
      candidate.taken = true;
      candidate.runFirst = runFirst;
      candidate.runLast = runLast;
      return candidate;
    }
    --i;  // go on with the earlier values
  }
  return st;
}

AntiSpoofOutcome runAntiSpoofTest(const SensorData& sd, const std::vector<uint32_t>& rowTimes,
                                  uint32_t securityLevel) {
  AntiSpoofOutcome out;
  const uint32_t level = static_cast<uint32_t>(levelIndex(securityLevel));
  AntiSpoofParameters p;
  {
    const std::vector<uint8_t> pairs = registryPairs(level);
    ParameterSets& sets = parameterSets();
    std::lock_guard<std::mutex> lock(sets.lock);
    AntiSpoofParameters& set = sets.sets[level - 1];
    applyAntiSpoofPairs(&set, pairs.data(), pairs.size());
    p = set;
  }

  const VArray& alt = sd.AntiSpoofAltData();
  uint32_t first = kAltFirst, last = kAltLast;
  if (!clampColumns(alt, &first, &last)) return out;
  const uint32_t lines = alt.Rows();
  const uint32_t imageRows = sd.ImageRows();
  if (imageRows == 0) return out;

  // Line alignment: the image row each alternative line belongs to.
  std::vector<int32_t> rowOf(lines, 0);
  if (lines == imageRows) {
    for (uint32_t i = 0; i < lines; ++i) rowOf[i] = static_cast<int32_t>(i);
  } else if (!rowTimes.empty()) {
    // Row times made rising across a wrap the stamps did not show.
    std::vector<int64_t> times(rowTimes.begin(), rowTimes.end());
    int64_t add = 0;
    for (size_t r = 1; r < times.size(); ++r) {
      if (rowTimes[r] < rowTimes[r - 1]) add += 0x100000;
      times[r] += add;
    }
    auto stampOf = [&](uint32_t i) {
      return static_cast<int64_t>(whole(alt.Get(i, 3)) & 0xFF) * 256 + (whole(alt.Get(i, 2)) & 0xFF);
    };
    int64_t offset = 0;
    for (uint32_t i = 0; i < lines; ++i) {
      const int64_t s = stampOf(i);
      if (s == 32) continue;
      const int64_t t = s * 16;
      if (t < times[0] - 0x80000) offset = 0x100000;
      else if (t > times[0] + 0x80000) offset = -0x100000;
      break;
    }
    int64_t wraps = 0;
    int64_t previous = -1;
    size_t row = 0;
    for (uint32_t i = 0; i < lines; ++i) {
      const int64_t s = stampOf(i);
      if (previous >= 0 && s < previous) ++wraps;
      previous = s;
      const int64_t t = (s + 65536 * wraps) * 16 + offset;
      while (row + 1 < times.size() && times[row] < t) ++row;
      rowOf[i] = static_cast<int32_t>(std::min<size_t>(row, imageRows - 1));
    }
  }

  // Finger signal: the mean of the measured columns below the baseline, paired over
  // neighbouring lines; value i belongs to line i + 1.
  const int32_t baseline = channelBaseline(alt, first, last);
  std::vector<int32_t> mean(lines);
  for (uint32_t i = 0; i < lines; ++i) {
    const float* row = alt.RowData(i);
    int64_t sum = 0;
    for (uint32_t c = first; c <= last; ++c) sum += whole(row[c]);
    mean[i] = static_cast<int32_t>(sum / static_cast<int64_t>(last - first + 1)) - baseline;
  }
  std::vector<int32_t> signal;
  for (uint32_t i = 0; i + 2 < lines; ++i) signal.push_back(floorHalf(static_cast<int64_t>(mean[i]) + mean[i + 1]));
  if (!signal.empty()) {
    const int32_t lo = *std::min_element(signal.begin(), signal.end());
    for (int32_t& v : signal) v -= lo;
    const int32_t hi = *std::max_element(signal.begin(), signal.end());
    for (int32_t& v : signal) v = hi - v;
  }

  // Marking.
  std::vector<uint8_t> marked(imageRows, 0);
  const SeriesStatistics fs = seriesStatistics(signal);
  if (fs.taken) {
    const int32_t s3 = fs.s[3];
    int32_t end = fs.runLast;
    while (end > fs.runFirst && signal[end] < s3) --end;
    const int32_t h = s3 + static_cast<int32_t>((static_cast<int64_t>(fs.level) - s3) * p.markPercent / 100);
    int32_t start = fs.runFirst;
    for (int32_t i = end; i - 1 >= fs.runFirst; --i)
      if (signal[i] < h && signal[i - 1] < h) {
        start = i - 1;
        break;
      }
    int32_t stop = fs.runLast;
    for (int32_t i = end; i <= fs.runLast; ++i)
      if (signal[i] < h) {
        stop = i;
        break;
      }
    if (stop + 1 < static_cast<int32_t>(signal.size())) ++stop;
    const int32_t rowStart = start == 0 ? 0 : rowOf[static_cast<size_t>(start) + 1];
    const int32_t rowEnd = rowOf[static_cast<size_t>(stop) + 1];
    for (int32_t r = rowStart; r < rowEnd && r < static_cast<int32_t>(imageRows); ++r) marked[r] = 1;
  }
  for (uint32_t r = 0; r < imageRows; ++r)
    if (marked[r]) {
      out.firstRow = static_cast<int32_t>(r);
      uint32_t e = r;
      while (e + 1 < imageRows && marked[e + 1]) ++e;
      out.lastRow = static_cast<int32_t>(e);
      break;
    }

  // The baseline measures. The power-up baselines' readings of the inline channels sit at
  // line bytes 284 ... 288; the measure reads bytes 280 ... 285 as it always has (a sensor
  // drives 276 ... 291 alike, so both give the same figure).
  const VArray& powerUp = sd.BaselineData(Baseline::PowerUp);
  const VArray& driveOff = sd.BaselineData(Baseline::DriveOff);
  const VArray& altPowerUp = sd.BaselineData(Baseline::AltPowerUp);
  const VArray& altDriveOff = sd.BaselineData(Baseline::AltDriveOff);
  int64_t m2 = 0, m1 = 0;
  for (uint32_t c = 280; c <= 285; ++c) m2 += whole(powerUp.Get(0, c)) - whole(driveOff.Get(0, c));
  for (uint32_t c = 50; c <= 149; ++c) m1 += whole(altPowerUp.Get(0, c)) - whole(altDriveOff.Get(0, c));
  const int64_t M2 = m2 / 6;
  const int64_t M1 = m1 / 100;
  if (M1 <= kBaselineMeasureMinimum || M2 <= kBaselineMeasureMinimum) return out;

  // The gain of the first alternative line (column 272, plus 1) divides the measures of
  // modes 7 and 8; a missing or non-positive gain gives no verdict.
  int64_t g = 0;
  const bool hasGain = alt.Cols() > kAltGainColumn;
  if (hasGain) g = static_cast<int64_t>(whole(alt.Get(0, kAltGainColumn))) + 1;
  const auto usesGain = [](int mode) { return mode == 7 || mode == 8; };
  if ((usesGain(p.test1ModeA) || usesGain(p.test1ModeB) || usesGain(p.test2ModeA) || usesGain(p.test2ModeB)) &&
      g <= 0) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
              "RavolteAntiSpoof: the first alternative line has no usable gain (column 272): no verdict");
    return out;
  }
  out.measured = true;

  const LineValues altValues = lineValues(alt, first, last, baseline, true);
  // Every set measures the alternative lines (the inline readings are recorded but no set
  // reads them): A by their extreme, B by the sum of their 90th and 10th percentiles.
  auto measure = [&](const LineValues& values, int combination, int selector, int mode, bool alternative) {
    std::vector<int32_t> series;
    series.reserve(values.lines.size());
    for (const auto& x : values.lines) series.push_back(combine(x, combination));
    int64_t v = pick(seriesStatistics(series), selector);
    const int64_t M = alternative ? M1 : M2;
    switch (mode) {
      case 1: v = v * 100 / M; break;
      case 2: v = (v * 100 / M) * 100 / M; break;
      case 7: if (alternative) v = v * 10 / g; break;
      case 8: if (alternative) v = (v * 100 / M) * 10 / g; break;
      default: break;
    }
    return clamp32(v);
  };
  constexpr int kCombinationA = 2;
  constexpr int kCombinationB = 10;
  out.a1 = measure(altValues, kCombinationA, p.test1SelectorA, p.test1ModeA, true);
  out.b1 = measure(altValues, kCombinationB, p.test1SelectorB, p.test1ModeB, true);
  out.a2 = measure(altValues, kCombinationA, p.test2SelectorA, p.test2ModeA, true);
  out.b2 = measure(altValues, kCombinationB, p.test2SelectorB, p.test2ModeB, true);

  if (passesTest1(p, out.a1, out.b1) && passesTest2(p, out.a2, out.b2)) return out;

  // Third measure: how near the start of the line the first clear dip lies, over the marked
  // lines.
  uint32_t tFirst = kThirdFirst, tLast = kThirdLast, bFirst = kThirdFirst, bLast = kThirdBaselineLast;
  clampColumns(alt, &tFirst, &tLast);
  clampColumns(alt, &bFirst, &bLast);
  const int64_t m = channelBaseline(alt, bFirst, bLast);
  const int64_t dip = 9 * m / 10;
  int64_t sum = 0, count = 0;
  for (uint32_t i = 0; i < lines; ++i) {
    if (!marked[static_cast<size_t>(rowOf[i])]) continue;
    const float* row = alt.RowData(i);
    uint32_t j = kThirdBaselineLast;
    for (uint32_t c = tFirst; c <= tLast; ++c)
      if (whole(row[c]) < dip) {
        j = c;
        break;
      }
    sum += j < 64 ? (69 - static_cast<int64_t>(j)) * 100 / 63 : 0;
    ++count;
  }
  if (count == 0) {
    out.result = kSpoofRejected;
  } else {
    out.thirdMeasure = static_cast<int32_t>(sum / count);
    out.result = out.thirdMeasure >= 60 ? kSpoofRejected : kSpoofSuspect;
  }
  return out;
}

}  // namespace zel::ravolte
