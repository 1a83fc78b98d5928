// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/sensor_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "image/swipe_direction_setting.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// A stamp as the integer the time arithmetic uses (truncated; non-numbers count as 0).
int64_t stampValue(float v) {
  // NaN is the one value that differs from itself. The clamp below then brings infinities and huge
  // values into range, since converting a float that int64_t can't hold is undefined.
  if (!(v == v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -1.0e15f, 1.0e15f));
}

// The stamp that follows prev by one tick, on the counter's 16-unit grid.
float nextStamp(int64_t tick, float prev) { return static_cast<float>((tick + stampValue(prev)) & ~int64_t{0xF}); }

}  // namespace

SensorData::SensorData() {
  for (auto& baseline : m_baselines) baseline.SetSize(0, kSensorLineBytes);
  m_swipeDirection = readSwipeDirectionSetting();
}

SensorData::~SensorData() = default;

void SensorData::Reset() {
  m_status = 0;
  m_qualityFlags = 0;
  m_processorsApplied = 0;
  m_swipeDirection = readSwipeDirectionSetting();
  m_spoofLastRow = m_spoofFirstRow = 0;
  m_reserved[0] = m_reserved[1] = 0;
  m_imageData.Clear(true);
  m_rateData.Clear(true);
  m_s0s1Data.Clear(true);
  m_imageGainData.Clear(true);
  m_rateGainData.Clear(true);
  m_adcOffsetData.Clear(true);
  m_timeStampData.Clear(true);
  m_antiSpoofData.Clear(true);
  m_antiSpoofAltData.Clear(true);
  for (auto& baseline : m_baselines) baseline.Clear(true);
}

bool SensorData::CheckShapes(std::string* why) const {
  // The image's row count is the reference for the other per-row channels. With 0 image rows the
  // minimum column tests for calibration and time stamps are skipped, so an empty capture passes.
  const uint32_t n = m_imageData.Rows();
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (m_rateData.Rows() != n) return fail("rate channel rows differ from the image rows");
  if (m_s0s1Data.Rows() != n) return fail("calibration channel rows differ from the image rows");
  if (n != 0 && m_s0s1Data.Cols() < 2) return fail("calibration channel has fewer than 2 columns");
  if (m_timeStampData.Rows() != n) return fail("time-stamp channel rows differ from the image rows");
  if (n != 0 && m_timeStampData.Cols() < 1) return fail("time-stamp channel has no column");
  const struct {
    const VArray& array;
    uint32_t minCols;
    const char* text;
  } optional[] = {
      {m_imageGainData, 1, "image gain channel does not match the image rows"},
      {m_rateGainData, 1, "rate gain channel does not match the image rows"},
      {m_adcOffsetData, 1, "ADC offset channel does not match the image rows"},
      {m_antiSpoofData, kAntiSpoofReadings, "anti-spoof channel does not match the image rows"},
  };
  for (const auto& c : optional)
    if (c.array.Rows() != 0 && (c.array.Rows() != n || c.array.Cols() < c.minCols)) return fail(c.text);
  // These lines have a row count of their own, so just their width is tested, as for the baselines
  // below.
  if (m_antiSpoofAltData.Rows() != 0 && m_antiSpoofAltData.Cols() != kSensorLineBytes)
    return fail("special anti-spoof lines are not 292 columns wide");
  for (const auto& baseline : m_baselines)
    if (baseline.Rows() != 0 && baseline.Cols() != kSensorLineBytes)
      return fail("baseline is not 292 columns wide");
  return true;
}

void SensorData::SetFlexVersionFromText(const char* text) {
  if (text != nullptr && text[0] >= '1' && text[0] <= '7') m_flexVersion = static_cast<uint16_t>(text[0] - '0');
}

uint16_t SensorData::GetParameter(uint32_t index) const {
  return index < kSensorParameterCount ? m_parameters[index] : 0;
}

void SensorData::SetParameter(uint32_t index, uint16_t value) {
  if (index < kSensorParameterCount) m_parameters[index] = value;
}

uint32_t SensorData::TimeStampTick() const {
  return m_parameters[1] != 0 ? m_parameters[1] : kDefaultTimeStampTick;
}

uint32_t SensorData::GetSwipeDirection() const {
  // The stored value survives under another tape ID and shows again once the ID is 8.
  return m_flexTapeID == kRavolteFlexTapeID ? m_swipeDirection : 0;
}

bool SensorData::IsProcessorApplied(int32_t id) const {
  // The range test comes first because shifting a 32-bit value by a negative count or by 32 and
  // more is undefined.
  return id >= 0 && id < 32 && (m_processorsApplied & (1u << id)) != 0;
}

void SensorData::MarkProcessorApplied(int32_t id) {
  if (id >= 0 && id < 32) m_processorsApplied |= 1u << id;
}

void SensorData::ResetProcessorsApplied(int32_t level) {
  // Level 3 clears bits 4 to 31 and keeps 0 to 3; a level of -1 or lower clears them all.
  for (int32_t id = std::max(level + 1, 0); id < 32; ++id) m_processorsApplied &= ~(1u << id);
}

bool SensorData::HasSpoofInputs() const {
  if (m_antiSpoofAltData.Rows() == 0 || m_antiSpoofData.Rows() == 0) return false;
  for (const auto& baseline : m_baselines)
    if (baseline.Rows() == 0) return false;
  return true;
}

bool SensorData::GetRowTimes(std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t n = m_imageData.Rows();
  // Played-back files may carry fewer stamps than image rows: nothing is computed then.
  if (n < 2 || m_timeStampData.Rows() < n || m_timeStampData.Cols() < 1) return false;
  VArrayBufferLock lock(m_timeStampData);
  auto stamp = [&lock](uint32_t i) -> float& { return lock.at(i, 0); };
  const int64_t tick = TimeStampTick();
  // A last stamp lower than its predecessor is replaced before the loop, which could otherwise
  // take the drop for a counter wrap and add 2^20 to the final row. An equal last stamp is left
  // for the loop.
  if (stamp(n - 2) > stamp(n - 1)) stamp(n - 1) = nextStamp(tick, stamp(n - 2));
  // With tick 500 the limit is 1048059. A stamp that fails to rise after a value at or above it
  // counts as a wrap; after a lower value it counts as a bad stamp and is rewritten.
  const int64_t wrapLimit = 0xFFFEF - tick;
  int64_t offset = 0;
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && stamp(i - 1) >= stamp(i)) {
      if (stamp(i - 1) >= static_cast<float>(wrapLimit))
        offset += 0x100000;  // the 20-bit counter wrapped
      else
        stamp(i) = nextStamp(tick, stamp(i - 1));
    }
    // Signed 32-bit arithmetic of the counter: wraps modulo 2^32 like the sensor's time.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(stampValue(stamp(i)) + offset + 16));
    // Integer division drops the remainder, giving a multiple of the tick. The 16 added above
    // makes up for what the 16-unit grid cut off: 1000, 1488, 1984 give 1000, 1500, 2000, where
    // 1488 alone would fall back to 1000.
    out[i] = static_cast<uint32_t>(static_cast<int32_t>(sum / tick * tick));
  }
  return true;
}

SensorData::GapStatistics SensorData::TimeStampGapStatistics() const {
  GapStatistics s;
  const uint32_t n = m_timeStampData.Rows();
  int32_t run = 0;
  for (uint32_t i = 1; i < n; ++i) {
    const double prev = m_timeStampData.Get(i - 1, 0);
    double cur = m_timeStampData.Get(i, 0);
    // A stamp that doesn't rise is read as one wrap of the 20-bit counter. From 1048400 to 300 the
    // gap is 476, a good one; two equal stamps give 1048576, a big gap.
    if (!(cur > prev)) cur += 1048576.0;
    const double gap = cur - prev;
    // Gaps of 400 to 512 inclusive are good. Runs count gaps, not rows: 1000, 1500, 2000, 2600
    // give a run of 2 and one big gap.
    if (gap > 512 || gap < 400) {
      (gap > 512 ? s.bigGaps : s.smallGaps)++;
      s.maxGoodRun = std::max(s.maxGoodRun, run);
      run = 0;
    } else {
      ++run;
    }
  }
  // The last run has no bad gap after it to record it, so it is compared here.
  s.maxGoodRun = std::max(s.maxGoodRun, run);
  return s;
}

void SensorData::TraceTimeStampGaps() const {
  // Leaves before any formatting or scanning when tracing is off.
  if (!VTrace::isEnabled()) return;
  const uint32_t n = m_timeStampData.Rows();
  for (uint32_t i = 0; i < n; ++i) {
    // "%f" of the C locale whatever the host's numeric locale says.
    char value[64];
    // to_chars writes no terminator, so one byte is held back for it. The longest finite float
    // needs 47 characters here (sign, 39 digits, point, 6 decimals), which fits.
    const auto r = std::to_chars(value, value + sizeof value - 1, static_cast<double>(m_timeStampData.Get(i, 0)),
                                 std::chars_format::fixed, 6);
    *r.ptr = '\0';
    ZEL_TRACE(VTRACE_SENSOR, true, "Timestamp[ %u ] = %s", i, value);
  }
  for (uint32_t i = 1; i < n; ++i) {
    const double prev = m_timeStampData.Get(i - 1, 0);
    double cur = m_timeStampData.Get(i, 0);
    if (!(cur > prev)) cur += 1048576.0;
    const double gap = cur - prev;
    // Limited before the cast, because converting a non-finite or out-of-range double to int32_t
    // is undefined; a non-finite gap is shown as 0.
    const int32_t shown = std::isfinite(gap) ? static_cast<int32_t>(std::clamp(gap, -2.0e9, 2.0e9)) : 0;
    ZEL_TRACE(VTRACE_SENSOR, true, "[%d-%d gap]: %d", static_cast<int>(i - 1), static_cast<int>(i), shown);
    if (gap > 512) ZEL_TRACE(VTRACE_SENSOR, true, "********* gap > %d **********", 512);
    else if (gap < 400) ZEL_TRACE(VTRACE_SENSOR, true, "********* gap < %d **********", 400);
  }
  // Recomputed from the channel with the same wrap rule and limits as the loop above; a change to
  // either must be made in both.
  const GapStatistics s = TimeStampGapStatistics();
  ZEL_TRACE(VTRACE_SENSOR, true, "%d max good run, %d big gaps, %d small gaps", s.maxGoodRun, s.bigGaps,
            s.smallGaps);
}

}  // namespace zel
