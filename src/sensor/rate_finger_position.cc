// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/rate_finger_position.h"

#include <algorithm>

#include "image/sensor_parameters.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// The index of the walk's last maximum score (ties included), R when the score never comes
// back to its start.
uint32_t edgeFor(const uint8_t* bytes, uint32_t n, uint8_t threshold, uint32_t R) {
  int32_t score = 0;
  int32_t best = 0;
  uint32_t edge = R;
  for (uint32_t i = n; i-- > 0;) {
    // With bytes 200, 200, 10, 10 and threshold 100 the score runs 1, 2, 1, 0 from the back; its
    // maximum is at index 2, so two detectors are covered.
    score += bytes[i] > threshold ? -1 : 1;
    if (score >= best) {
      best = score;
      edge = i;
    }
  }
  return edge;
}

}  // namespace

FingerPosition RateFingerPosition::compute(const uint8_t* bytes, uint32_t n, const uint16_t* p) {
  if (bytes == nullptr || n == 0 || p == nullptr) return FingerPosition(0, static_cast<uint8_t>(n), 0);
  const uint32_t first = p[param::kRateFirst], last = p[param::kRateLast];
  const uint32_t R = last >= first ? last - first + 1u : 0u;
  const auto [lo, hi] = std::minmax_element(bytes, bytes + n);
  const uint32_t range = static_cast<uint32_t>(*hi - *lo);
  const uint32_t shift = std::min<uint32_t>(p[param::kFingerThresholdShift], 31);
  const uint32_t fraction = p[param::kFingerThreshold];
  // With lo 20, hi 220, fraction 6 and shift 4, t1 is 20 + 100 = 120 and t2 is 20 + 75 = 95.
  const uint8_t t1 = static_cast<uint8_t>(*lo + (((fraction + 2) * range) >> shift));
  const uint8_t t2 = static_cast<uint8_t>(*lo + ((fraction * range) >> shift));
  const uint32_t e1 = edgeFor(bytes, n, t1, R);
  const uint32_t e2 = edgeFor(bytes, n, t2, R);

  // Stands when none of the cases below applies, which is what holds the count steady.
  uint32_t count = m_lastCount;
  if (e1 + 3 < e2) {
    count = e2;
    m_edgeA = m_edgeB = e2;
  } else if (e2 < m_edgeA && e1 <= m_edgeB) {
    // Moving down, the count follows the lower threshold's edge; moving up, it follows e1.
    count = e2;
    m_edgeA = e2;
    m_edgeB = e1;
  } else if (e2 >= m_edgeA && e1 > m_edgeB) {
    count = e1;
    m_edgeA = e2;
    m_edgeB = e1;
  }
  if (static_cast<int32_t>(static_cast<int8_t>(count)) <= static_cast<int32_t>(p[param::kFingerMinimumCount]) + 1)
    count = 0;
  // Stored after the minimum test, so a count set to 0 stays 0 until the edges move again.
  m_lastCount = count;

  uint8_t flags = 0;
  // One uncovered detector is tolerated: with R 8, a count of 7 sets the flag.
  if (R > 0 && count + 1 >= R) flags |= 1;
  const uint32_t mils = p[param::kMilsBetweenRateDetectors];
  if (mils == 0) {
    traceAssertFailed("0 != m_sensorInfo.parameters[ sensorMilsBetweenRateDetectors ]", ".\\sensor\\kx7sensor", 2800);
  } else if (count >= (250 / mils) * 2) {
    // The division comes first: 60 mils give 4 * 2 = 8 detectors.
    flags |= 2;
  }
  return FingerPosition(static_cast<uint8_t>(count), static_cast<uint8_t>(n), flags);
}

}  // namespace zel
