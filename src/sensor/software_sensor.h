// SPDX-License-Identifier: LGPL-2.1-or-later
// SoftwareSensor: a sensor without hardware. A capture asks the user for a raw capture file
// (".zel") through the file chooser, reads it into the capture and reports the print ready
// half a second later, so the whole capture and image pipeline runs from stored swipes. Every
// device operation answers with a fixed value.
//
// The chooser runs on the thread that starts the capture. A cancelled choice, a file that does
// not open and a file that does not parse all end the capture with 106.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/status_codes.h"
#include "sensor/sensor.h"

namespace zel {

class SoftwareSensor : public Sensor {
 public:
  static constexpr const char* kName = "Software-Only";
  static constexpr const char* kDescription = "Software-Only Device";
  static constexpr const char* kVersionText = "Software Sensor 2.14";
  static constexpr const char* kConfigText = "Software-only sensor";
  static constexpr uint32_t kImageColumns = 235;
  static constexpr uint32_t kRateColumns = 36;
  static constexpr uint32_t kCalColumns = 2;
  static constexpr uint32_t kMaxScanLines = 292;
  static constexpr uint32_t kReadyDelayMs = 500;

  // The chooser's title and filters.
  static constexpr const char* kDialogTitle = "Open a Kelvarin Fingerprint File";

  SoftwareSensor(SensorGroup* group, const char* commLabel, const char* sensorLabel,
                 uint64_t reserved);
  ~SoftwareSensor() override;

  bool getVersionFields(uint16_t* a, uint16_t* b, uint8_t* c) override;
  bool bulkReadAbort() override { return true; }
  void reserved3() override {}
  uint32_t bulkReadCompletion(int32_t* status) override;
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t encryptionValue,
                    bool returnImmediately, int32_t* status, uint32_t lines,
                    const ScanArgs& args) override;
  uint32_t reserved7() override { return 0; }
  bool isNamed(const char*) override { return true; }
  bool isUnit(uint32_t) override { return true; }
  void setUnit(uint32_t) override {}
  uint16_t getFlexTapeID() override { return 4; }
  uint16_t getFlexVersion() override { return 4; }
  uint16_t getSensorInfoWord() override { return 2; }
  bool sensorSpiTrans(const void*, void*, int16_t) override { return true; }
  bool getFlashInfo(uint8_t* signature) override;
  void setAuxiliaryData(void*, void*, void*) override {}
  void setParseLog(std::string*) override {}
  void reserved19() override {}
  bool reserved20() override { return false; }
  bool reserved21() override { return false; }
  bool setTestPattern(bool on) override;
  int32_t getConfiguration(uint16_t*) override { return 1; }
  bool getSensorConfig(std::string* out) override;
  bool getVersion(std::string* out) override;
  void getVersionInfo(uint8_t* flag, uint16_t* w0, uint16_t* w1, uint16_t* w2) override;
  bool isVersionFlagSet() override { return false; }
  bool resetUnit() override { return true; }
  uint32_t getNumImageColumns() override { return kImageColumns; }
  uint32_t getNumRateColumns() override { return kRateColumns; }
  uint32_t getNumCalColumns() override { return kCalColumns; }
  uint32_t getRateColumnRange(uint32_t* first, uint32_t* last) override;
  uint32_t getMaxScanLines() override { return kMaxScanLines; }
  const char* getName() override { return kName; }
  const char* getDescription() override { return kDescription; }
  uint32_t reserved37() override { return 0; }
  bool open(int32_t*, uint32_t, bool, bool) override { return true; }
  bool isOpen() override { return true; }
  bool reopen(int32_t*) override { return true; }
  bool close() override { return true; }
  int32_t setRawData(const std::shared_ptr<SensorData>&, const uint8_t*, uint32_t,
                     uint32_t) override {
    return 0;
  }
  bool isCalibrating() override { return false; }
  int32_t beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines,
                                    const ScanArgs& args) override;
  int32_t printAcquisitionStatusImpl() override;
  bool abortPrintAcquisitionImpl() override;
  void getFingerPositionFromData(SensorData* data, FingerPosition* out) override;
  bool getFingerPositionFromSensor(FingerPosition* out) override;
  uint8_t* lockPrintBuffer(uint32_t* length, uint32_t* lines, uint32_t* lineLength) override;
  uint32_t unlockPrintBuffer(uint8_t*) override { return 0; }
  void setRetainPrintBuffer(bool) override {}
  // The software sensor has no parameter table: the value of a parameter is its id (so its
  // bit depth reads as 85, which the scan-line length treats as an unpacked line).
  bool getSavedParameter(uint16_t id, uint16_t* value) override;
  uint8_t getParameterCache(uint8_t* values, uint8_t* valid) override;
  void getStatusWord(uint32_t* out) override;
  // Only the GPIO command is answered: 100 and a zeroed reply of the GPIO length (lines that
  // take every setting and read low). Other commands get no answer.
  uint32_t sendReceiveMessage(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                              uint32_t maxReplyLength, int32_t* status) override;
  uint32_t sendIOCTL(uint32_t code, int32_t* status) override;
  uint32_t sendIOCTL222404() override { return status::OK; }
  uint32_t sendIOCTL222400() override { return status::OK; }
  void reserved59() override {}
  uint16_t getChipTypeFromSensor() override { return 2; }
  bool setParameter49(uint16_t) override { return true; }
  bool getParameter49(uint16_t*) override { return true; }
  int32_t getRawFingerprintData(uint32_t, const ScanArgs&, uint32_t*) override { return status::OK; }
  bool readParameter(uint16_t, uint16_t*) override { return true; }
  bool setParameter(uint16_t, uint16_t) override { return true; }
  bool peek(uint32_t, uint32_t*, uint8_t) override { return true; }
  bool poke(uint32_t, uint32_t, uint8_t) override { return true; }

  int32_t currentStatus() const { return m_status.load(); }

 private:
  // Fills `data` from the chosen file: 104 when it read, else 106.
  int32_t loadChosenFile(SensorData& data);

  uint32_t m_firstRateColumn = 0;
  uint32_t m_lastRateColumn = 0;
  std::once_flag m_rateRangeOnce;
  std::atomic<uint8_t> m_testPattern{0};
  std::atomic<uint32_t> m_readyTime{0};
  std::atomic<int32_t> m_status{status::printError};
};

}  // namespace zel
