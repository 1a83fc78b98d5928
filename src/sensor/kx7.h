// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7: the concrete sensor of a unit owned by zelFPService.
//
// It owns a zelFPServiceHandler for its unit, reads the unit's sensor info record once when it
// is configured (the record's parameter table is the parameter cache), sends the sensor's
// numbered commands as SendCommand requests, scans through bulk reads and parses the raw
// lines into the capture. Its listener closes it when the unit leaves and reopens it when the
// unit comes back.
//
// Files by concern: kx7_commands.cc (command frames and the commands built on them),
// kx7.cc (construction, open, configuration, close, reopen, reset), kx7_acquisition.cc
// (calibration wait, baselines, print buffer, bulk reads, finger position), kx7_print_data.cc
// (the raw lines to the line parser, GetScanLine).
//
// Threads: operations run on application threads, the listener on the event notifier's
// thread. Every operation that reaches the service counts itself in the use count, so the
// destructor waits for it. The sensor info record (with the parameter cache in it) is under
// m_infoLock: a reopen on the notifier's thread rewrites it while callers read it. That lock is
// innermost: nothing is called and no other lock is taken while it is held. The print buffer and
// its bookkeeping are under m_bufferLock.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "image/raw_buffer.h"
#include "image/sensor_parameters.h"
#include "protocol/sensor_command_frames.h"
#include "sensor/kx7_event_listener.h"
#include "sensor/rate_finger_position.h"
#include "sensor/sensor.h"
#include "protocol/service_protocol.h"
#include "sensor/zel_fp_service_handler.h"

namespace zel {

class Kx7 : public Sensor {
 public:
  static constexpr const char* kTypeName = "kx7";
  static constexpr uint32_t kMaxScanLines = 10000;
  static constexpr uint32_t kLineLength = 292;
  static constexpr uint16_t kDefaultCalibrationWaitMs = 4000;
  static constexpr uint32_t kCalibrationLimitMs = 5000;
  static constexpr uint32_t kCalibrationPollMs = 50;

  // Parameter ids the library itself reads (those that lay out the line are the parser's own).
  enum Param : uint16_t {
    kParamImageFirst = param::kImageFirst,
    kParamImageLast = param::kImageLast,
    kParamRateFirst = param::kRateFirst,
    kParamRateLast = param::kRateLast,
    kParamCalibrating = 20,
    kParamMilsBetweenRateDetectors = param::kMilsBetweenRateDetectors,
    kParamMinimumCount = param::kFingerMinimumCount,
    kParamImageGainChannel = param::kImageGainChannel,
    kParamRateGainChannel = param::kRateGainChannel,
    kParamCalFirst = param::kCalFirst,
    kParamCalLast = param::kCalLast,
    kParamImageMirrored = param::kImageMirrored,
    kParamPolarityReversed = param::kPolarityReversed,
    kParamCalibrationWait = param::kCalibrationWait,
    kParamChipType = 46,
    kParamAdcOffsetLow = param::kAdcOffsetLow,
    kParamAdcOffsetHigh = param::kAdcOffsetHigh,
    kParam49 = 49,
    kParamThresholdShift = param::kFingerThresholdShift,
    kParamThresholdFraction = param::kFingerThreshold,
    kParamDataEncryption = param::kDataEncryption,
    kParamOffsetDivisor = param::kOffsetDivisor,
    kParamEncryptionValue = param::kEncryptionValue,
    kParamAdcOffsetBias = param::kAdcOffsetBias,
    kParamBitsPerImageSample = param::kBitsPerImageSample,
  };

  // The maker the factory calls for a service unit.
  static Sensor* make(SensorGroup* group, const char* commLabel, const char* sensorLabel,
                      uint64_t reserved, uint32_t unit);

  Kx7(SensorGroup* group, uint64_t module, const char* commLabel, const char* sensorLabel,
      uint64_t reserved, uint32_t unit);
  ~Kx7() override;

  // ---- Identity and geometry (kx7.cc) ----
  bool getVersionFields(uint16_t* w3, uint16_t* w4, uint8_t* byteB) override;
  bool bulkReadAbort() override;
  void reserved3() override {}
  uint32_t bulkReadCompletion(int32_t* status) override;
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t encryptionValue,
                    bool returnImmediately, int32_t* status, uint32_t lines,
                    const ScanArgs& args) override;
  uint32_t reserved7() override { return 0; }
  bool isNamed(const char* name) override;
  bool isUnit(uint32_t unit) override;
  void setUnit(uint32_t unit) override { setUnitNumber(unit); }
  uint16_t getFlexTapeID() override;
  uint16_t getFlexVersion() override;
  uint16_t getSensorInfoWord() override;
  bool getFlashInfo(uint8_t* info) override;
  void setAuxiliaryData(void* a, void* b, void* c) override;
  void setParseLog(std::string* log) override { m_parseLog = log; }
  bool setTestPattern(bool on) override;
  void getVersionInfo(uint8_t* flag, uint16_t* w0, uint16_t* w1, uint16_t* w2) override;
  bool isVersionFlagSet() override;
  bool resetUnit() override;
  uint32_t getNumImageColumns() override;
  uint32_t getNumRateColumns() override;
  uint32_t getNumCalColumns() override;
  uint32_t getMaxScanLines() override { return kMaxScanLines; }
  // The texts stay valid as long as the sensor: a reopen that changes them keeps the old ones.
  const char* getName() override;
  const char* getDescription() override;
  const char* getTypeName() override { return kTypeName; }
  uint32_t reserved37() override { return 0; }
  bool open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool openB) override;
  bool isOpen() override;
  bool reopen(int32_t* status) override;
  bool close() override;
  void getStatusWord(uint32_t* out) override;

  // ---- Sensor commands (kx7_commands.cc) ----
  // The internal form: sends `frame` (rewritten with the service's tag), checks the reply's
  // tag; the reply length, 0 on failure. A time-out of kCommandTimeout uses the sensor's.
  static constexpr uint32_t kCommandTimeout = 0xFFFFFFFFu;
  uint32_t sendReceiveMessage(int32_t* status, uint8_t* frame, uint32_t length, uint8_t* reply,
                              uint32_t maxReply, uint32_t timeoutMs = kCommandTimeout);
  uint32_t sendReceiveMessage(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                              uint32_t maxReplyLength, int32_t* status) override;
  bool sensorSpiTrans(const void* out, void* in, int16_t length) override;
  int32_t getConfiguration(uint16_t* out) override;
  bool getSensorConfig(std::string* out) override;
  bool getVersion(std::string* out) override;
  bool getSavedParameter(uint16_t id, uint16_t* value) override;
  uint8_t getParameterCache(uint8_t* values, uint8_t* valid) override;
  uint32_t sendIOCTL(uint32_t code, int32_t* status) override;
  uint32_t sendIOCTL222404() override;
  uint32_t sendIOCTL222400() override;
  uint16_t getChipTypeFromSensor() override;
  bool setParameter49(uint16_t value) override { return setParameter(kParam49, value); }
  bool getParameter49(uint16_t* value) override { return readParameter(kParam49, value); }
  bool readParameter(uint16_t id, uint16_t* value) override;
  bool setParameter(uint16_t id, uint16_t value) override;
  bool peek(uint32_t address, uint32_t* value, uint8_t size) override;
  bool poke(uint32_t address, uint32_t value, uint8_t size) override;
  bool isCalibrating() override;
  // The rate-data reply (36 bytes): 100, or the command's status.
  int32_t getRawRateData(uint8_t* reply);
  // sensorGetFingerState: true with the state byte on a good reply.
  bool getFingerState(uint8_t* state);

  // ---- Acquisition (kx7_acquisition.cc) ----
  int32_t setRawData(const std::shared_ptr<SensorData>& data, const uint8_t* bytes,
                     uint32_t length, uint32_t lines) override;
  int32_t beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines,
                                    const ScanArgs& args) override;
  int32_t printAcquisitionStatusImpl() override;
  bool abortPrintAcquisitionImpl() override;
  void getFingerPositionFromData(SensorData* data, FingerPosition* out) override;
  bool getFingerPositionFromSensor(FingerPosition* out) override;
  // One line read from the sensor as 288 channel bytes (+ 128), or null (kx7_print_data.cc).
  std::unique_ptr<ScanLine> GetScanLine(uint32_t b) override;
  uint8_t* lockPrintBuffer(uint32_t* length, uint32_t* lines, uint32_t* lineLength) override;
  uint32_t unlockPrintBuffer(uint8_t* buffer) override;
  void setRetainPrintBuffer(bool retain) override;
  int32_t getRawFingerprintData(uint32_t maxScanLines, const ScanArgs& args,
                                uint32_t* readLength) override;

  // How long a capture waits for the sensor to finish calibrating before it fails with 110
  // (process-wide; 5000 ms unless changed).
  static void setCalibrationLimitMs(uint32_t ms) noexcept;
  static uint32_t calibrationLimitMs() noexcept;

  // ---- For the listener and tests ----
  bool isResetting() const { return m_resetting.load(); }
  bool isConfigured() const { return m_configured.load(); }
  int32_t configureStatus() const { return m_configureStatus.load(); }
  uint16_t calibrationWaitMs() const { return m_calibrationWait.load(); }
  // A copy: a reopen may rewrite the record at any time.
  protocol::SensorInfoRecord sensorInfo() const;
  zelFPServiceHandler& handler() { return m_handler; }
  // Reads the sensor info record and applies its parameters: 103, 104 while another configure
  // runs, 112 for a parameter table that does not fit the line, else the read's status.
  int32_t configure(bool disableFlashUpdate);
  // configure, but while another thread's configure runs (104) waits for it and asks again:
  // the answer is the outcome, never "in progress" with the table not yet taken.
  int32_t configureOrAwait(bool disableFlashUpdate);

 private:
  friend class Kx7EventListener;

  // Parses `length` bytes of the print buffer into `data` (103, or the parser's status).
  int32_t processPrintData(SensorData* data, uint32_t length);
  void cleanPrintBuffer(bool forced);
  // Records the cache value of a parameter (ids past the table are ignored).
  void cacheParameter(uint16_t id, uint16_t value, bool valid);
  uint16_t cachedParameter(uint16_t id) const;
  bool cachedValid(uint16_t id) const;
  // Marks a parameter as not cached.
  void invalidateParameter(uint16_t id);
  std::array<uint16_t, protocol::kSensorParameterCount> cachedParameters() const;
  void resetSensorInfo();
  // Takes `info` as the sensor's record and points the texts at lasting copies of its own.
  // REQUIRES: m_infoLock held.
  void adoptSensorInfo(const protocol::SensorInfoRecord& info);
  const char* lastingText(const char* text, size_t size);

  // Print buffer and scan bookkeeping.
  std::mutex m_bufferLock;
  rawBuffer m_printBuffer;
  // The last capture's block, kept for the next one of the same size.
  rawBuffer m_spareBuffer;
  uint32_t m_dataLength = 0;
  int32_t m_lockCount = 0;
  rawBuffer m_packedBuffer;
  uint32_t m_packedLineLength = 0;
  uint32_t m_reservedColumns = 0;
  std::shared_ptr<SensorData> m_target;
  std::atomic<uint32_t> m_scanMaxLines{0};
  std::atomic<uint32_t> m_argumentB{0};
  std::atomic<bool> m_retainPrintBuffer{false};

  void* m_auxiliary[3] = {nullptr, nullptr, nullptr};
  std::string* m_parseLog = nullptr;
  std::atomic<uint8_t> m_testPattern{0};
  std::atomic<bool> m_dataEncryption{false};
  std::atomic<bool> m_configured{false};
  std::atomic<bool> m_imageMirrored{false};
  std::atomic<bool> m_polarityReversed{false};
  std::atomic<uint16_t> m_calibrationWait{kDefaultCalibrationWaitMs};
  std::atomic<int32_t> m_configureStatus{103};
  std::atomic<bool> m_resetting{false};
  std::atomic<bool> m_disableFlashUpdate{false};
  std::atomic<bool> m_openB{false};
  uint64_t m_module;
  uint32_t m_statusWord = 0;
  std::atomic<bool> m_enableHostFingerDetection{false};
  RateFingerPosition m_ratePosition;

  mutable std::mutex m_infoLock;
  protocol::SensorInfoRecord m_sensorInfo;
  // Every name and description the sensor has had (few: a reopen usually brings the same).
  std::deque<std::string> m_texts;
  const char* m_name = nullptr;
  const char* m_description = nullptr;
  zelFPServiceHandler m_handler;
  Kx7EventListener m_eventListener;
};

}  // namespace zel
