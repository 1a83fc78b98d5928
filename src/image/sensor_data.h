// SPDX-License-Identifier: LGPL-2.1-or-later
// SensorData: the raw capture container, everything one swipe produced.
//
// Every channel is a VArray with one row per scan line, in arrival order. Sample channels
// hold the raw sensor byte minus 128; gain channels hold the raw byte. The image-processing
// engine rebuilds imageData in place and records status and quality flags here.
// A container belongs to one capture flow at a time; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace zel {

// Columns of every baseline and of the special anti-spoof lines: one whole sensor line.
constexpr uint32_t kSensorLineBytes = 292;
constexpr uint32_t kSensorParameterCount = 122;
constexpr uint32_t kAntiSpoofReadings = 5;
// FlexTapeID of the flex construction (Ravolte processing).
constexpr uint16_t kRavolteFlexTapeID = 8;
// Time-stamp tick used when parameter 1 is 0.
constexpr uint32_t kDefaultTimeStampTick = 500;

// The six baselines, in file order.
enum class Baseline : int {
  PowerUp = 0,
  PrePrint,
  PostPrint,
  DriveOff,
  AltPowerUp,
  AltDriveOff,
};
constexpr int kBaselineCount = 6;

class SensorData {
 public:
  // Channels empty (baselines 0 x 292); SwipeDirection from its persistent setting.
  SensorData();
  virtual ~SensorData();
  SensorData(const SensorData&) = default;
  SensorData& operator=(const SensorData&) = default;

  // Ready for another capture: status, quality flags and the spoof rows zeroed, SwipeDirection
  // read again, every channel cleared and released (baselines lose their columns too).
  // Texts, resolutions, flex fields, sensor info word and parameters keep their values.
  void Reset();

  // ---- Channels (reading and writing) ----
  Image& ImageData() { return m_imageData; }
  const Image& ImageData() const { return m_imageData; }
  RateData& RateDataChannel() { return m_rateData; }
  const RateData& RateDataChannel() const { return m_rateData; }
  S0S1& S0S1Data() { return m_s0s1Data; }
  const S0S1& S0S1Data() const { return m_s0s1Data; }
  Gain& ImageGainData() { return m_imageGainData; }
  const Gain& ImageGainData() const { return m_imageGainData; }
  Gain& RateGainData() { return m_rateGainData; }
  const Gain& RateGainData() const { return m_rateGainData; }
  Offset& AdcOffsetData() { return m_adcOffsetData; }
  const Offset& AdcOffsetData() const { return m_adcOffsetData; }
  TimeStamps& TimeStampData() { return m_timeStampData; }
  const TimeStamps& TimeStampData() const { return m_timeStampData; }
  AntiSpoof& AntiSpoofData() { return m_antiSpoofData; }
  const AntiSpoof& AntiSpoofData() const { return m_antiSpoofData; }
  AntiSpoof& AntiSpoofAltData() { return m_antiSpoofAltData; }
  const AntiSpoof& AntiSpoofAltData() const { return m_antiSpoofAltData; }
  VArray& PowerUpBaseline() { return m_baselines[0]; }
  VArray& PrePrintBaseline() { return m_baselines[1]; }
  VArray& PostPrintBaseline() { return m_baselines[2]; }
  VArray& DriveOffBaseline() { return m_baselines[3]; }
  VArray& AltPowerUpBaseline() { return m_baselines[4]; }
  VArray& AltDriveOffBaseline() { return m_baselines[5]; }
  VArray& BaselineData(Baseline which) { return m_baselines[static_cast<int>(which)]; }
  const VArray& BaselineData(Baseline which) const { return m_baselines[static_cast<int>(which)]; }

  // ---- Per-row conveniences (checked: -128 outside the channel, as VArray::Get) ----
  uint32_t ImageRows() const { return m_imageData.Rows(); }
  uint32_t ImageCols() const { return m_imageData.Cols(); }
  float ImageGainAt(uint32_t row) const { return m_imageGainData.Get(row, 0); }
  float RateGainAt(uint32_t row) const { return m_rateGainData.Get(row, 0); }
  float AdcOffsetAt(uint32_t row) const { return m_adcOffsetData.Get(row, 0); }
  float TimeStampAt(uint32_t row) const { return m_timeStampData.Get(row, 0); }
  float S0At(uint32_t row) const { return m_s0s1Data.Get(row, 0); }
  float S1At(uint32_t row) const { return m_s0s1Data.Get(row, 1); }

  // Checks the channel shapes a processor may rely on when it works on locked buffers:
  // rate, calibration (at least 2 columns) and time stamps have the image's rows; gain,
  // offset and anti-spoof channels are absent (0 rows) or have the image's rows; baselines
  // and special anti-spoof lines are absent or 292 columns wide. On failure *why (if given)
  // names the first channel that does not fit.
  bool CheckShapes(std::string* why = nullptr) const;

  // ---- Texts ----
  std::string& SensorName() { return m_sensorName; }
  const std::string& SensorName() const { return m_sensorName; }
  std::string& SensorConfig() { return m_sensorConfig; }
  const std::string& SensorConfig() const { return m_sensorConfig; }
  std::string& SensorVersion() { return m_sensorVersion; }
  const std::string& SensorVersion() const { return m_sensorVersion; }

  // ---- Sensor identity and parameters ----
  uint32_t GetDPI() const { return m_DPI; }
  void SetDPI(uint32_t v) { m_DPI = v; }
  uint32_t GetYAxisDPI() const { return m_YAxisDPI; }
  void SetYAxisDPI(uint32_t v) { m_YAxisDPI = v; }
  uint16_t GetFlexTapeID() const { return m_flexTapeID; }
  void SetFlexTapeID(uint16_t v) { m_flexTapeID = v; }
  uint16_t GetFlexVersion() const { return m_flexVersion; }
  void SetFlexVersion(uint16_t v) { m_flexVersion = v; }
  // A first character "1" ... "7" sets that version; anything else changes nothing.
  void SetFlexVersionFromText(const char* text);
  uint16_t GetSensorInfoWord() const { return m_sensorInfoWord; }
  void SetSensorInfoWord(uint16_t v) { m_sensorInfoWord = v; }
  // 0 for index >= 122; writes past the table are ignored.
  uint16_t GetParameter(uint32_t index) const;
  void SetParameter(uint32_t index, uint16_t value);
  const std::array<uint16_t, kSensorParameterCount>& Parameters() const { return m_parameters; }
  // Parameter 1, or 500 when it is 0.
  uint32_t TimeStampTick() const;

  // The stored direction when FlexTapeID is 8, else 0.
  uint32_t GetSwipeDirection() const;
  void SetSwipeDirection(uint32_t value) { m_swipeDirection = value; }

  int32_t GetSpoofLastRow() const { return m_spoofLastRow; }
  void SetSpoofLastRow(int32_t v) { m_spoofLastRow = v; }
  int32_t GetSpoofFirstRow() const { return m_spoofFirstRow; }
  void SetSpoofFirstRow(int32_t v) { m_spoofFirstRow = v; }

  // ---- Outcome of processing ----
  uint32_t GetQualityFlags() const { return m_qualityFlags; }
  void AddQualityFlags(uint32_t bits) { m_qualityFlags |= bits; }
  void ClearQualityFlags() { m_qualityFlags = 0; }
  uint32_t GetStatus() const { return m_status; }
  void SetStatus(uint32_t value) { m_status = value; }

  // Which image processors have already run on this capture (bit = processor ID). Kept
  // per capture so that two captures in flight do not share one set of marks.
  bool IsProcessorApplied(int32_t id) const;
  void MarkProcessorApplied(int32_t id);
  // Clears the marks of every processor whose ID is greater than level.
  void ResetProcessorsApplied(int32_t level);

  // True when the special anti-spoof lines, the anti-spoof channel and all six baselines
  // have at least one row.
  bool HasSpoofInputs() const;

  // One time per image row as increasing integer multiples of the tick, repairing stamps
  // that run backwards (written back into the time-stamp channel) and counting wraps of the
  // 20-bit counter. Needs at least 2 image rows and as many time stamps; otherwise out is
  // left empty and the result is false.
  bool GetRowTimes(std::vector<uint32_t>& out);
  // Traces every stamp and the gap statistics (VTRACE_SENSOR, verbose-only).
  void TraceTimeStampGaps() const;
  // The figures TraceTimeStampGaps reports.
  struct GapStatistics {
    int32_t maxGoodRun = 0;
    int32_t bigGaps = 0;
    int32_t smallGaps = 0;
  };
  GapStatistics TimeStampGapStatistics() const;

 private:
  Image m_imageData;
  RateData m_rateData;
  S0S1 m_s0s1Data;
  Gain m_imageGainData;
  Gain m_rateGainData;
  Offset m_adcOffsetData;
  TimeStamps m_timeStampData;
  AntiSpoof m_antiSpoofData;
  AntiSpoof m_antiSpoofAltData;
  std::array<VArray, kBaselineCount> m_baselines;
  std::string m_sensorName;
  std::string m_sensorConfig;
  std::string m_sensorVersion;
  uint32_t m_YAxisDPI = 0;
  uint32_t m_DPI = 0;
  uint16_t m_flexTapeID = 0;
  uint16_t m_flexVersion = 0;
  uint16_t m_sensorInfoWord = 0;
  std::array<uint16_t, kSensorParameterCount> m_parameters{};
  int32_t m_spoofLastRow = 0;
  int32_t m_spoofFirstRow = 0;
  uint32_t m_reserved[2] = {0, 0};
  uint32_t m_swipeDirection = 0;
  uint32_t m_qualityFlags = 0;
  uint32_t m_status = 0;
  uint32_t m_processorsApplied = 0;
};

}  // namespace zel
