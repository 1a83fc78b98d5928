// SPDX-License-Identifier: LGPL-2.1-or-later
// Sensor: the abstract fingerprint sensor, and the factory that makes the concrete one for a
// sensor index.
//
// The base class owns what every sensor shares: membership of a SensorGroup (one reference on
// the group for the sensor's life), the count of print scans in progress, the use count that
// keeps the sensor alive while an operation runs on it, the bracket around a print acquisition
// (baselines before and after, configuration and version texts into the capture), the cached
// finger position and the default scan-line reader.
//
// Threads: any thread may call the bracket operations; each raises the use count before it
// looks at the open flag, so waitForIdle (called from a concrete destructor) either sees the
// operation and waits for it, or the operation sees the sensor closed and leaves at once.
//
// Ownership of the capture: the container of a running scan is shared by the caller's record
// and the sensor. The sensor keeps its share while the scan runs and drops it when the scan
// ends or is aborted, so a caller that frees its record mid-scan never leaves the sensor
// writing into freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utility/vatomic_counter.h"
#include "utility/vcounting_semaphore.h"

namespace zel {

class SensorData;
class SensorGroup;

// Where a finger lies, as the sensor reports it. The scale is never 0.
class FingerPosition {
 public:
  FingerPosition() = default;
  FingerPosition(uint8_t count, uint8_t scale, uint8_t flags) : m_count(count), m_flags(flags) {
    setScale(scale);
  }

  void clear() { *this = FingerPosition(); }
  uint8_t count() const { return m_count; }
  uint8_t scale() const { return m_scale; }
  uint8_t flags() const { return m_flags; }
  void setCount(uint8_t c) { m_count = c; }
  void setScale(uint8_t s) { m_scale = s == 0 ? 1 : s; }
  void setFlags(uint8_t f) { m_flags = f; }

  bool fingerAbsent() const { return m_count == 0; }
  uint32_t percentage() const { return static_cast<uint32_t>(m_count) * 100u / m_scale; }
  bool flag0() const { return (m_flags & 1u) != 0; }
  bool flag1() const { return (m_flags & 2u) != 0; }
  bool presentWithoutFlag0() const { return !fingerAbsent() && !flag0(); }

  bool operator==(const FingerPosition&) const = default;

 private:
  uint8_t m_count = 0;
  uint8_t m_scale = 1;
  uint8_t m_flags = 0;
};

// One sensor line of bytes; the buffer is made on first access.
class ScanLine {
 public:
  explicit ScanLine(uint32_t numChannels);
  uint32_t numChannels() const { return m_numChannels; }
  // Null for a line of 0 channels.
  uint8_t* buffer();

 private:
  uint32_t m_numChannels;
  std::vector<uint8_t> m_buffer;
};

// The caller's scan arguments, passed through the bracket to the concrete sensor: `a` is true
// when every sensor of the group scans, `wait` when the caller waits for the end of the swipe,
// `c` selects the acquisition time-out; `b` and `d` go to the service unchanged.
struct ScanArgs {
  bool a = false;
  uint32_t b = 0;
  uint32_t wait = 1;
  uint32_t c = 1;
  uint32_t d = 1;
};

class Sensor {
 public:
  // Bits of the factory's `kinds`.
  enum Kinds : uint8_t { kSoftwareSensors = 1u << 0, kServiceSensors = 1u << 1 };
  static constexpr uint32_t kSoftwareSensorCount = 1;
  static constexpr uint32_t kBaselineColumns = 292;

  // Makes the sensor for `skipSensors`: the service unit reached after skipping that many
  // usable entries of the service's sensor map (kServiceSensors), else the software sensor
  // when the index falls on it (kSoftwareSensors). *pStatus: the concrete open's status,
  // 109 when a sensor cannot be made, 114 when nothing answers the index. The sensor lives in
  // `group`; the caller destroys it.
  static Sensor* factory(SensorGroup* group, int32_t* pStatus, const char* commLabel,
                         const char* sensorLabel, uint64_t reserved, uint32_t skipSensors,
                         uint8_t kinds, bool disableFlashUpdate, bool openB);

  // The concrete sensor of a service unit; the factory calls it and then open(). Kx7's maker
  // unless tests install another; with none a unit gives 113.
  using ServiceSensorMaker = Sensor* (*)(SensorGroup* group, const char* commLabel,
                                         const char* sensorLabel, uint64_t reserved,
                                         uint32_t unit);
  static void setServiceSensorMaker(ServiceSensorMaker maker) noexcept;

  // The millisecond tick every sensor and handle cache runs on (the monotonic tick by
  // default); tests install a clock they move by hand.
  using TickSource = uint32_t (*)();
  static void setTickSource(TickSource source) noexcept;
  static uint32_t tick() noexcept;

  Sensor(SensorGroup* group, const char* commLabel, const char* sensorLabel, uint64_t reserved);
  virtual ~Sensor();
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // ---- The print-acquisition bracket ----
  int32_t beginPrintAcquisition(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines,
                                const ScanArgs& args);
  int32_t printAcquisitionStatus();
  bool abortPrintAcquisition();
  bool getFingerPosition(FingerPosition* out);

  uint32_t getScanLineLength();
  // Averages `lines` sensor lines column by column into out[0..291]; 100, or the read's status
  // (-1 when nothing ran). Columns beyond the line are 0.
  int32_t readBaseline(uint32_t lines, uint8_t* out, uint32_t mode);
  bool isAlive();
  // Closes the sensor for business, takes it out of its group and waits until no operation
  // runs on it. Concrete sensors call it first thing in their destructors.
  void waitForIdle();
  SensorGroup* getGroup() const { return m_group; }

  void setAcquisitionTimeout(uint32_t ms) { m_acquisitionTimeout.store(ms); }
  uint32_t getAcquisitionTimeout() const { return m_acquisitionTimeout.load(); }
  uint32_t getCommandTimeout() const { return m_commandTimeout; }
  uint32_t getThirdTimeout() const { return m_thirdTimeout; }

  bool isOpenForBusiness() const { return m_open.load(); }
  uint32_t printScans() { return m_printScans.value(); }
  uint32_t unitNumber() const { return m_unitNumber.load(); }
  const std::string& commLabel() const { return m_commLabel; }
  const std::string& sensorLabel() const { return m_sensorLabel; }
  uint64_t reservedValue() const { return m_reserved; }
  // The capture of the scan in progress (null when none).
  std::shared_ptr<SensorData> printTarget() const;

  // ---- The concrete sensor's interface ----
  virtual bool getVersionFields(uint16_t* a, uint16_t* b, uint8_t* c) = 0;
  virtual bool bulkReadAbort() = 0;
  virtual void reserved3() = 0;
  virtual uint32_t bulkReadCompletion(int32_t* status) = 0;
  // Reads `length` bytes of `lines` sensor lines into buffer; returns the bytes read.
  virtual uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                            uint16_t encryptionValue, bool returnImmediately, int32_t* status,
                            uint32_t lines, const ScanArgs& args) = 0;
  virtual uint32_t getDeviceStatus(uint32_t* status);
  virtual uint32_t reserved7();
  virtual bool isNamed(const char* name) = 0;
  virtual bool isUnit(uint32_t unit) = 0;
  virtual void setUnit(uint32_t unit) = 0;
  virtual uint16_t getFlexTapeID() = 0;
  virtual uint16_t getFlexVersion() = 0;
  virtual uint16_t getSensorInfoWord() = 0;
  virtual bool sensorSpiTrans(const void* out, void* in, int16_t length) = 0;
  virtual bool getFlashInfo(uint8_t* signature) = 0;
  virtual std::unique_ptr<ScanLine> GetScanLine(uint32_t timeoutMs);
  virtual void setAuxiliaryData(void* a, void* b, void* c) = 0;
  virtual void setParseLog(std::string* log) = 0;
  virtual void reserved19();
  virtual bool reserved20();
  virtual bool reserved21();
  virtual bool setTestPattern(bool on) = 0;
  virtual int32_t getConfiguration(uint16_t* out) = 0;
  virtual bool getSensorConfig(std::string* out) = 0;
  // A null text only asks the sensor.
  virtual bool getVersion(std::string* out) = 0;
  virtual void getVersionInfo(uint8_t* flag, uint16_t* w0, uint16_t* w1, uint16_t* w2) = 0;
  virtual bool isVersionFlagSet() = 0;
  virtual bool resetUnit() = 0;
  virtual uint32_t getNumImageColumns() = 0;
  virtual uint32_t getNumRateColumns() = 0;
  virtual uint32_t getNumCalColumns() = 0;
  virtual uint32_t getRateColumnRange(uint32_t* first, uint32_t* last);
  virtual uint32_t getMaxScanLines() = 0;
  virtual const char* getName() = 0;
  virtual const char* getDescription() = 0;
  virtual const char* getTypeName();
  virtual uint32_t reserved37() = 0;
  virtual bool open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool openB) = 0;
  virtual bool isOpen() = 0;
  virtual bool reopen(int32_t* status) = 0;
  virtual bool close() = 0;
  virtual int32_t setRawData(const std::shared_ptr<SensorData>& data, const uint8_t* bytes,
                             uint32_t length, uint32_t lines) = 0;
  virtual bool isCalibrating() = 0;
  virtual int32_t beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>& data,
                                            uint32_t maxScanLines, const ScanArgs& args) = 0;
  virtual int32_t printAcquisitionStatusImpl() = 0;
  virtual bool abortPrintAcquisitionImpl() = 0;
  virtual void getFingerPositionFromData(SensorData* data, FingerPosition* out) = 0;
  virtual bool getFingerPositionFromSensor(FingerPosition* out) = 0;
  virtual uint8_t* lockPrintBuffer(uint32_t* length, uint32_t* lines, uint32_t* lineLength) = 0;
  virtual uint32_t unlockPrintBuffer(uint8_t* buffer) = 0;
  virtual void setRetainPrintBuffer(bool retain) = 0;
  virtual bool getSavedParameter(uint16_t id, uint16_t* value) = 0;
  virtual uint8_t getParameterCache(uint8_t* values, uint8_t* valid) = 0;
  virtual void getStatusWord(uint32_t* out) = 0;
  virtual uint32_t sendReceiveMessage(const uint8_t* command, uint32_t commandLength,
                                      uint8_t* reply, uint32_t maxReplyLength,
                                      int32_t* status) = 0;
  virtual uint32_t sendIOCTL(uint32_t code, int32_t* status) = 0;
  virtual uint32_t sendIOCTL222404() = 0;
  virtual uint32_t sendIOCTL222400() = 0;
  virtual void reserved59();
  virtual uint16_t getChipTypeFromSensor() = 0;
  virtual bool setParameter49(uint16_t value) = 0;
  virtual bool getParameter49(uint16_t* value) = 0;
  virtual int32_t getRawFingerprintData(uint32_t maxScanLines, const ScanArgs& args,
                                        uint32_t* readLength) = 0;
  virtual bool readParameter(uint16_t id, uint16_t* value) = 0;
  virtual bool setParameter(uint16_t id, uint16_t value) = 0;
  virtual bool peek(uint32_t address, uint32_t* value, uint8_t size) = 0;
  virtual bool poke(uint32_t address, uint32_t value, uint8_t size) = 0;

 protected:
  // Counts one running operation for a scope. The count goes up before the open flag is
  // read: a sensor closing at the same moment then waits for this operation.
  class UseScope {
   public:
    explicit UseScope(Sensor& s) : m_sensor(s) { ++s.m_useCount; m_open = s.m_open.load(); }
    ~UseScope() { --m_sensor.m_useCount; }
    UseScope(const UseScope&) = delete;
    UseScope& operator=(const UseScope&) = delete;
    bool open() const { return m_open; }

   private:
    Sensor& m_sensor;
    bool m_open;
  };

  void setUnitNumber(uint32_t unit) { m_unitNumber.store(unit); }
  // A concrete sensor closes for business while its unit is gone and opens again when the
  // unit is back; waitForIdle closes it for good.
  void closeForBusiness() { m_open.store(false); }
  void reviveForBusiness() {
    if (!m_idling.load()) m_open.store(true);
  }
  // The four per-column baselines the concrete sensor keeps.
  uint8_t* baselineBuffer(int which) { return m_baselines[which & 3]; }
  uint32_t m_baselineFlag = 0;
  void* m_timer = nullptr;

 private:
  // Ends one scan: lowers the count (never below 0).
  void endScan();
  // beginPrintAcquisition; `startHeld`: the caller holds m_scanStartMutex already.
  int32_t beginScan(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines, const ScanArgs& args,
                    bool startHeld);
  void setPrintTarget(std::shared_ptr<SensorData> target);
  // Post-print baseline, configuration and version texts into the capture of a finished scan.
  void completeCapture(SensorData* target, SensorData* texts);

  VAtomicCounter m_printScans;
  mutable std::mutex m_targetMutex;
  std::shared_ptr<SensorData> m_printTarget;
  uint32_t m_commandTimeout = 2000;
  std::atomic<uint32_t> m_acquisitionTimeout{10000};
  uint32_t m_thirdTimeout = 1000;
  std::mutex m_positionMutex;  // the cached position and its refresh time
  // Held by a finger-position scan from its look at the scan count to its end, and by every
  // other scan while it counts itself in: a scan that starts meanwhile waits for that one line
  // instead of starting a read beside it (the unit runs one read at a time).
  std::mutex m_scanStartMutex;
  FingerPosition m_fingerPosition;
  uint32_t m_lastPositionTime;
  SensorGroup* m_group;
  std::string m_commLabel;
  std::string m_sensorLabel;
  uint64_t m_reserved;
  std::atomic<bool> m_open{true};
  std::atomic<bool> m_idling{false};  // waitForIdle has run: never open again
  VAtomicCounter m_useCount;
  std::atomic<uint32_t> m_unitNumber{0xFFFFFFFFu};
  VCountingSemaphore m_waitSemaphore{0, 10000};
  std::atomic<uint32_t> m_maxScanLines{0};  // set by begin, read by the status poll
  uint8_t m_baselines[4][kBaselineColumns] = {};
};

}  // namespace zel
