#include "sensor/rate_finger_position.h"

#include <algorithm>

#include "utility/vtrace.h"

namespace zel {

FingerPosition RateFingerPosition::compute(const uint8_t* bytes, uint32_t n, const uint16_t* p) {
  if (bytes == nullptr || n == 0 || p == nullptr) return FingerPosition(0, static_cast<uint8_t>(n), 0);
  const int32_t rateColumns = p[13] >= p[12] ? p[13] - p[12] + 1 : 0;
  const uint8_t lo = *std::min_element(bytes, bytes + n);
  const uint8_t hi = *std::max_element(bytes, bytes + n);
  const uint32_t shift = std::min<uint32_t>(p[50], 31);
  const uint32_t range = static_cast<uint32_t>(hi - lo);
  const uint8_t t1 = static_cast<uint8_t>(lo + (((p[51] + 2u) * range) >> shift));
  const uint8_t t2 = static_cast<uint8_t>(lo + ((p[51] * range) >> shift));

  // From the last detector to the first: a byte above the threshold lowers the score, any other
  // raises it; the edge is where the score last reached its maximum.
  int32_t score1 = 0, score2 = 0, best1 = 0, best2 = 0;
  int32_t e1 = rateColumns, e2 = rateColumns;
  for (int32_t i = static_cast<int32_t>(n) - 1; i >= 0; --i) {
    score1 += bytes[i] > t1 ? -1 : 1;
    score2 += bytes[i] > t2 ? -1 : 1;
    if (score1 >= best1) {
      best1 = score1;
      e1 = i;
    }
    if (score2 >= best2) {
      best2 = score2;
      e2 = i;
    }
  }

  uint8_t count = m_lastCount;
  if (e1 + 3 < e2) {
    count = static_cast<uint8_t>(e2);
    m_edgeA = m_edgeB = e2;
  } else if (e2 < m_edgeA && e1 <= m_edgeB) {
    count = static_cast<uint8_t>(e2);
    m_edgeA = e2;
    m_edgeB = e1;
  } else if (e2 >= m_edgeA && e1 > m_edgeB) {
    count = static_cast<uint8_t>(e1);
    m_edgeA = e2;
    m_edgeB = e1;
  }
  if (static_cast<int8_t>(count) <= static_cast<int32_t>(p[26]) + 1) count = 0;
  m_lastCount = count;

  uint8_t flags = 0;
  if (static_cast<int32_t>(count) >= rateColumns - 1) flags |= 1u;
  ZELASSERT(0 != p[22]);
  if (p[22] != 0 && count >= (250u / p[22]) * 2u) flags |= 2u;
  return FingerPosition(count, static_cast<uint8_t>(n), flags);
}

}  // namespace zel
