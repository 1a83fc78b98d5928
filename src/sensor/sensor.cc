// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/sensor.h"

#include <algorithm>
#include <new>
#include <utility>

#include "image/sensor_data.h"
#include "platform/clock.h"
#include "protocol/status_codes.h"
#include "sensor/kx7.h"
#include "sensor/sensor_group.h"
#include "protocol/service_protocol.h"
#include "sensor/software_sensor.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Finds and opens a sensor by index, and wraps the concrete driver's scan calls in shared
// bookkeeping. The factory walks the service's units first and the software sensors after them. A
// scan is counted in m_printScans, with its capture in m_printTarget, until an abort or a failed
// start takes both back. A caller that does not wait polls printAcquisitionStatus until the answer
// is no longer pending. Scans of more than one line also store a baseline row before the start
// and, when they succeed, another at the end.
std::atomic<Sensor::ServiceSensorMaker> gServiceSensorMaker{&Kx7::make};
std::atomic<Sensor::TickSource> gTickSource{nullptr};

// The constructor sets m_lastPositionTime back by this plus 1, so the first getFingerPosition
// finds the cache 201 ms old and measures.
constexpr uint32_t kPositionCacheMs = 200;
constexpr uint32_t kBaselineLines = 20;

// Only entries that pass here count towards skipSensors, so an index names a usable unit and not a
// slot of the map.
bool usableMapEntry(uint32_t unit) { return unit != protocol::kEmptyUnit && unit != 8; }

void storeBaseline(VArray& channel, const uint8_t* values) {
  channel.SetSize(1, Sensor::kBaselineColumns);
  for (uint32_t c = 0; c < Sensor::kBaselineColumns; ++c) channel.Set(0, c, values[c]);
}

}  // namespace

// ---- FingerPosition helpers and ScanLine ----

ScanLine::ScanLine(uint32_t numChannels) : m_numChannels(numChannels) {
  ZELASSERT(0 != m_numChannels);
}

// The bytes are allocated on first use and start at zero, which GetScanLine relies on for columns
// it does not fill. Later calls return the same storage, and the ScanLine keeps ownership.
uint8_t* ScanLine::buffer() {
  ZELASSERT(0 != m_numChannels);
  if (m_numChannels == 0) return nullptr;
  if (m_buffer.empty()) m_buffer.assign(m_numChannels, 0);
  return m_buffer.data();
}

// ---- Clocks and hooks ----

void Sensor::setServiceSensorMaker(ServiceSensorMaker maker) noexcept { gServiceSensorMaker.store(maker); }

void Sensor::setTickSource(TickSource source) noexcept { gTickSource.store(source); }

// The source is loaded once, so a concurrent setTickSource cannot put a null between the test and
// the call.
uint32_t Sensor::tick() noexcept {
  const TickSource source = gTickSource.load();
  return source != nullptr ? source() : platform::tickCount();
}

// ---- Factory ----

Sensor* Sensor::factory(SensorGroup* group, int32_t* pStatus, const char* commLabel,
                        const char* sensorLabel, uint64_t reserved, uint32_t skipSensors,
                        uint8_t kinds, bool disableFlashUpdate, bool openB) {
  // Gives the status writes below a target when the caller passed no pointer.
  int32_t ignored = 0;
  if (pStatus == nullptr) pStatus = &ignored;
  ZEL_TRACE(VTRACE_SENSOR, true, "Sensor (Application 2)::factory, skipSensors=%d",
            static_cast<int>(skipSensors));
  *pStatus = status::printReady;
  bool serviceStopped = false;

  // Service units take the lower indexes. Once a unit matches, its result is final: a driver that
  // is missing or fails to open does not fall through to the software sensors.
  if ((kinds & kServiceSensors) != 0) {
    auto map = std::make_unique<protocol::SensorMap>();
    const int32_t mapStatus = group != nullptr ? group->getSensorMap(map.get()) : status::invalidParameter;
    if (mapStatus != status::OK) {
      serviceStopped = mapStatus == status::serviceStopped;
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "::factory - failed to get SensorMap, status=%d",
                static_cast<int>(mapStatus));
      // Nothing was read: walk an empty map rather than whatever the buffer held.
      *map = protocol::SensorMap{};
      // Marks each slot empty explicitly, so the walk below counts nothing and the index passes
      // unchanged to the software sensors.
      for (auto& entry : map->entries) entry.unitNumber = protocol::kEmptyUnit;
    }
    uint32_t usable = 0;
    uint32_t unit = protocol::kEmptyUnit;
    for (const auto& entry : map->entries) {
      if (!usableMapEntry(entry.unitNumber)) continue;
      // With skipSensors 1 and units empty, 3, 8, 5, unit 3 raises usable to 1, the empty slot and
      // 8 are passed over, and 5 is chosen.
      if (usable == skipSensors) {
        unit = entry.unitNumber;
        break;
      }
      ++usable;
    }
    if (unit != protocol::kEmptyUnit) {
      const ServiceSensorMaker maker = gServiceSensorMaker.load();
      if (maker == nullptr) {
        ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                  "Sensor::factory - no driver for service unit %u", static_cast<unsigned>(unit));
        *pStatus = status::unknownSensorType;
        return nullptr;
      }
      // The maker hands over ownership: the object goes to the caller when open succeeds and is
      // deleted here when it fails, so it must be one that delete can free.
      Sensor* sensor = maker(group, commLabel, sensorLabel, reserved, unit);
      if (sensor == nullptr) {
        *pStatus = status::printErrorMemory;
        return nullptr;
      }
      if (sensor->open(pStatus, unit, disableFlashUpdate, openB)) return sensor;
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "Sensor::factory - failed to create kx7Sensor_zelFPService, error=%ld, skipSensors=%d",
                static_cast<long>(*pStatus), static_cast<int>(skipSensors));
      delete sensor;
      return nullptr;
    }
    // The index lies beyond the service's units: count only the entries actually walked, so a
    // head count that disagrees with the entries cannot wrap the index.
    skipSensors -= std::min(usable, skipSensors);
  }

  // By now skipSensors is an index among the software sensors alone: with 2 usable service units,
  // a request for index 3 arrives here as 1. If service sensors were not asked for, nothing was
  // subtracted.
  if ((kinds & kSoftwareSensors) != 0 && skipSensors < kSoftwareSensorCount) {
    SoftwareSensor* sensor =
        new (std::nothrow) SoftwareSensor(group, commLabel, sensorLabel, reserved);
    if (sensor == nullptr) {
      *pStatus = status::printErrorMemory;
      return nullptr;
    }
    if (sensor->open(pStatus, skipSensors, false, false)) return sensor;
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "Sensor::factory - failed to create SoftwareSensor, error=%ld, skipSensors=%d",
              static_cast<long>(*pStatus), static_cast<int>(skipSensors));
    delete sensor;
    return nullptr;
  }

  // A service that could not answer is not a machine without sensors.
  *pStatus = serviceStopped ? status::serviceStopped : status::noSensor;
  return nullptr;
}

// ---- Construction ----

Sensor::Sensor(SensorGroup* group, const char* commLabel, const char* sensorLabel, uint64_t reserved)
    : m_lastPositionTime(tick() - (kPositionCacheMs + 1)),
      m_group(group),
      m_commLabel(commLabel != nullptr ? commLabel : ""),
      m_sensorLabel(sensorLabel != nullptr ? sensorLabel : ""),
      m_reserved(reserved) {
  // The reference is taken before the sensor joins the group, so the group pointer is held for as
  // long as the sensor is listed.
  if (m_group != nullptr) {
    m_group->addRef();
    ZEL_TRACE(VTRACE_SENSOR, true, "Sensor::Sensor(%p) addref'd  sensor group %p",
              static_cast<void*>(this), static_cast<void*>(m_group));
    ZEL_TRACE(VTRACE_SENSOR, true, "Sensor::Sensor(%p) adding sensor to sensor group %p",
              static_cast<void*>(this), static_cast<void*>(m_group));
    m_group->add(this);
    ZEL_TRACE(VTRACE_SENSOR, true, "Sensor::Sensor(%p) added sensor to sensor group %p",
              static_cast<void*>(this), static_cast<void*>(m_group));
  }
}

Sensor::~Sensor() {
  if (m_group != nullptr) {
    // Reverses the constructor: the sensor leaves the list while its reference still holds the
    // group, and gives the reference up last.
    m_group->remove(this);
    m_group->release(&m_group);
  }
}

// Returns a share of its own, so the capture stays alive for the caller even if another thread
// replaces the target meanwhile.
std::shared_ptr<SensorData> Sensor::printTarget() const {
  std::lock_guard lock(m_targetMutex);
  return m_printTarget;
}

void Sensor::setPrintTarget(std::shared_ptr<SensorData> target) {
  std::shared_ptr<SensorData> old;
  {
    std::lock_guard lock(m_targetMutex);
    old = std::exchange(m_printTarget, std::move(target));
  }
  // `old` may be the last share of a capture whose record was freed: it goes here, outside
  // the lock.
}

void Sensor::endScan() {
  // The test covers a scan that was already ended elsewhere, such as by an abort during a start
  // that then fails.
  if (m_printScans.value() > 0) --m_printScans;
}

// ---- The bracket ----

void Sensor::completeCapture(SensorData* target, SensorData* texts) {
  // Takes two captures because a waiting scan may find a print target other than the caller's: the
  // baseline goes to the target, the texts to the caller's data. Either may be null.
  if (target != nullptr && m_maxScanLines > 1) {
    uint8_t baseline[kBaselineColumns];
    // The status is not looked at: readBaseline zeroes the row first, so a failed read stores
    // zeros.
    readBaseline(kBaselineLines, baseline, 1);
    storeBaseline(target->PostPrintBaseline(), baseline);
  }
  if (texts != nullptr) {
    std::string config;
    // A text that cannot be read leaves the capture's field as it was.
    if (getSensorConfig(&config)) texts->SensorConfig() = config;
    std::string version;
    if (getVersion(&version)) texts->SensorVersion() = version;
  }
}

int32_t Sensor::beginPrintAcquisition(const std::shared_ptr<SensorData>& data,
                                      uint32_t maxScanLines, const ScanArgs& args) {
  return beginScan(data, maxScanLines, args, false);
}

// The shared start of a scan. startHeld says that the caller already owns m_scanStartMutex, as
// getFingerPosition does; locking it again here would block the thread on itself.
int32_t Sensor::beginScan(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines, const ScanArgs& args,
                          bool startHeld) {
  UseScope use(*this);
  if (!use.open()) return status::printErrorSensorDeleted;
  if (!data) return status::invalidParameter;

  {
    std::unique_lock start(m_scanStartMutex, std::defer_lock);
    if (!startHeld) start.lock();
    m_maxScanLines.store(std::min(maxScanLines, getMaxScanLines()));
    // Counted under the start mutex, so getFingerPosition cannot see zero scans and start its own
    // line while another start is being counted. From here on each way out has to end the scan.
    ++m_printScans;
  }
  ZEL_TRACE(VTRACE_SENSOR, true, "Sensor::beginPrintAcquisition(%p): %lu print scans in progress",
            static_cast<void*>(this), static_cast<unsigned long>(m_printScans.value()));

  // One-line scans skip this, which keeps getFingerPosition and GetScanLine from reading 20
  // baseline lines for a single row.
  if (m_maxScanLines > 1) {
    setPrintTarget(data);
    uint8_t baseline[kBaselineColumns];
    // Read before the driver starts the acquisition, so the row shows the sensor ahead of the
    // swipe.
    readBaseline(kBaselineLines, baseline, 1);
    storeBaseline(data->PrePrintBaseline(), baseline);
  }
  data->SensorName() = getName();

  const int32_t status = beginPrintAcquisitionImpl(data, m_maxScanLines.load(), args);

  if (args.wait == 0) {
    if (status == status::printPending) {
      // Needed for one-line scans, which did not set the target above. The scan stays counted
      // until printAcquisitionStatus or abortPrintAcquisition ends it.
      setPrintTarget(data);
    } else {
      // Any status but pending means nothing is left to poll, so the count and the target are
      // taken back here, without an abort sent to the driver.
      endScan();
      setPrintTarget(nullptr);
      ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                "Sensor::beginPrintAcquisition(%p): status=%ld != ZELQUARNE_SENSOR_printPending), "
                "%lu print scans in progress",
                static_cast<void*>(this), static_cast<long>(status),
                static_cast<unsigned long>(m_printScans.value()));
    }
    return status;
  }

  // The target can be gone if an abort ran during the wait; the caller's data then takes the
  // baseline.
  if (status == status::printReady && m_maxScanLines > 1) {
    const std::shared_ptr<SensorData> target = printTarget();
    completeCapture(target ? target.get() : data.get(), data.get());
  }
  // Runs after success as well: this is what lowers the count and drops the target of a waiting
  // scan. It comes after completeCapture, which needs the target.
  abortPrintAcquisition();
  ZEL_TRACE(VTRACE_SENSOR, true,
            "Sensor::beginPrintAcquisition(%p): !returnImmediately, %lu print scans in progress",
            static_cast<void*>(this), static_cast<unsigned long>(m_printScans.value()));
  return status;
}

// One poll of a scan started without waiting. The first answer other than pending also finishes
// the scan, so with a single scan running, the next call returns notAcquiring.
int32_t Sensor::printAcquisitionStatus() {
  UseScope use(*this);
  if (!use.open()) return status::printErrorSensorDeleted;
  if (m_printScans.value() == 0) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "Sensor::printAcquisitionStatus(%p): no print scans in progress !",
              static_cast<void*>(this));
    return status::notAcquiring;
  }
  const int32_t status = printAcquisitionStatusImpl();
  if (status == status::printPending) {
    ZEL_TRACE(VTRACE_SENSOR, true,
              "Sensor::printAcquisitionStatus(%p): status=%ld, %lu print scans in progress",
              static_cast<void*>(this), static_cast<long>(status),
              static_cast<unsigned long>(m_printScans.value()));
    return status::printPending;
  }
  // The capture is completed before the abort below, because the abort clears the print target.
  if (status == status::printReady) {
    const std::shared_ptr<SensorData> target = printTarget();
    if (target) completeCapture(target.get(), target.get());
  }
  abortPrintAcquisition();
  ZEL_TRACE(VTRACE_SENSOR, true,
            "Sensor::printAcquisitionStatus(%p): status=%ld != ZELQUARNE_SENSOR_printPending), %lu "
            "print scans in progress",
            static_cast<void*>(this), static_cast<long>(status),
            static_cast<unsigned long>(m_printScans.value()));
  ZEL_TRACE(VTRACE_SENSOR, true,
            "Sensor::printAcquisitionStatus(%p): status=%ld, %lu print scans in progress",
            static_cast<void*>(this), static_cast<long>(status),
            static_cast<unsigned long>(m_printScans.value()));
  return status;
}

// Ends one counted scan and drops the target whether or not the sensor is open; the return value
// tells only whether an open sensor's driver accepted the abort.
bool Sensor::abortPrintAcquisition() {
  UseScope use(*this);
  // The scan is over even for a closed sensor (its unit gone, or on its way out): left counted,
  // it would outlive a reopen as a scan that no longer exists.
  if (m_printScans.value() > 0) {
    endScan();
    ZEL_TRACE(VTRACE_SENSOR, true, "Sensor::abortPrintAcquisition(%p): %lu print scans in progress",
              static_cast<void*>(this), static_cast<unsigned long>(m_printScans.value()));
  }
  // A closed sensor still asks its unit to stop: the notices of a replug may close and reopen
  // it under a read that runs on, which nobody would stop otherwise. The concrete abort sends
  // nothing to a unit that does not answer; a closed sensor's answer stays false.
  const bool aborted = abortPrintAcquisitionImpl() && use.open();
  // The scan is over: the sensor gives back its share of the capture.
  setPrintTarget(nullptr);
  return aborted;
}

bool Sensor::getFingerPosition(FingerPosition* out) {
  UseScope use(*this);
  if (!use.open()) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "Sensor::getFingerPosition FAILED - not open for business");
    return false;
  }
  // Held through the measurement, so callers that arrive meanwhile wait and then find the fresh
  // position in the cache. It is taken before m_scanStartMutex; keep that order to avoid a
  // deadlock.
  std::lock_guard lock(m_positionMutex);
  bool result = true;
  const uint32_t now = tick();
  // After a measurement at tick 1000, a call at 1199 gets the cached position and one at 1200
  // measures again.
  if (now - m_lastPositionTime >= kPositionCacheMs) {
    std::unique_lock start(m_scanStartMutex);
    // Test and start happen under one hold of the start mutex, so no other scan can begin in
    // between.
    if (m_printScans.value() == 0) {
      auto temp = std::make_shared<SensorData>();
      const int32_t status = beginScan(temp, 1, ScanArgs{false, 0, 1, 1, 1}, true);
      if (status == status::printReady) {
        getFingerPositionFromData(temp.get(), &m_fingerPosition);
      } else {
        m_fingerPosition.clear();
        ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                  "Sensor::getFingerPosition FAILED - failed to begin print acquisition for 1 line");
        result = false;
      }
    } else {
      start.unlock();  // a scan runs: the sensor is asked by command, beside it
      result = getFingerPositionFromSensor(&m_fingerPosition);
      if (!result)
        ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
                  "Sensor::getFingerPosition FAILED - failed to get finger position from the sensor "
                  "using a command");
    }
    // Stamped after a failed attempt too, which keeps frequent callers from asking the sensor
    // again within the 200 ms.
    m_lastPositionTime = now;
  }
  if (out != nullptr) *out = m_fingerPosition;
  return result;
}

// ---- Lines and baselines ----

uint32_t Sensor::getScanLineLength() {
  uint16_t bits = 8;
  // Set again on failure, so the default does not depend on what the failed call left in the
  // variable.
  if (!getSavedParameter(85, &bits)) bits = 8;
  // Only 1, 2 and 4 bits pack several samples into a byte; anything else is a whole line.
  if (bits != 1 && bits != 2 && bits != 4) return kBaselineColumns;
  uint16_t p = 0;
  if (!getSavedParameter(11, &p)) p = 0;
  // Keeps 287 - p below from wrapping around.
  p = std::min<uint16_t>(p, 287);
  const uint32_t k = 8u / bits;
  // The first p + 1 samples are packed k to a byte, rounded up; the other 287 - p take a byte
  // each. Adding 7 and clearing the low two bits adds 4 bytes and rounds up to a multiple of 4.
  // With 4 bits and p = 287: k = 2, 289 / 2 = 144, plus 7 is 151, giving 148.
  const uint32_t length = ((p + k) / k + (287u - p) + 7u) & ~3u;
  return std::min(length, kBaselineColumns);
}

// Averages several lines into one row of column means. The row is zeroed before anything can fail,
// so it is defined on each return; success is status::OK, not the printReady that bulkRead
// reports.
int32_t Sensor::readBaseline(uint32_t lines, uint8_t* out, uint32_t mode) {
  if (out != nullptr) std::fill(out, out + kBaselineColumns, 0);
  if (out == nullptr || lines == 0) return status::failed;
  const uint32_t length = getScanLineLength();
  uint32_t toRead = lines;
  // Adds a line when the total is a multiple of 64: 16 lines of 292 bytes make 4672 = 73 * 64, so
  // 17 are read, while 20 lines make 5840 and stay 20.
  if ((length * toRead) % 64 == 0) ++toRead;
  std::vector<uint8_t> buffer(static_cast<size_t>(length) * toRead);
  int32_t status = status::failed;
  const uint32_t got = bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()),
                                mode == 1 ? 2000 : 6000, 0, false, &status, toRead, ScanArgs{});
  // Only whole lines count: 700 bytes at length 292 are 2 lines, and the rest is ignored.
  const uint32_t linesRead = std::min(toRead, got / std::max(length, 1u));
  if (got == 0 || status != status::printReady || linesRead == 0) return status;
  const uint32_t columns = std::min(length, kBaselineColumns);
  for (uint32_t c = 0; c < columns; ++c) {
    uint32_t sum = 0;
    for (uint32_t l = 0; l < linesRead; ++l) sum += buffer[static_cast<size_t>(l) * length + c];
    // The mean is cut, not rounded: 10 and 11 give 10. Columns beyond the line length keep the
    // zero from the fill.
    out[c] = static_cast<uint8_t>(sum / linesRead);
  }
  return status::OK;
}

bool Sensor::isAlive() {
  UseScope use(*this);
  return use.open() && getVersion(nullptr);
}

// Closes the sensor and blocks until m_useCount is zero, checking every 100 ms. The flags change
// before the semaphore is released, so a woken thread already finds the sensor closed.
void Sensor::waitForIdle() {
  m_idling.store(true);
  m_open.store(false);
  m_waitSemaphore.release(10000);
  // Leave the group while the concrete sensor is still whole: the removal waits for walks of
  // other threads standing on this sensor, which may still call into it.
  if (m_group != nullptr) m_group->remove(this);
  while (m_useCount.value() != 0) platform::sleepMs(100);
}

// ---- Defaults of the interface ----

uint32_t Sensor::getDeviceStatus(uint32_t* status) {
  if (status != nullptr) *status = status::OK;
  return 0;
}

uint32_t Sensor::reserved7() { return 0; }
void Sensor::reserved19() {}
bool Sensor::reserved20() { return false; }
bool Sensor::reserved21() { return false; }
void Sensor::reserved59() {}
const char* Sensor::getTypeName() { return getName(); }

// Runs a one-line scan into a temporary capture and joins its channels into one line. The result
// is null for a closed sensor, a scan that does not end in printReady, or a sensor without
// columns.
std::unique_ptr<ScanLine> Sensor::GetScanLine(uint32_t timeoutMs) {
  UseScope use(*this);
  if (!use.open()) return nullptr;
  auto temp = std::make_shared<SensorData>();
  if (beginPrintAcquisition(temp, 1, ScanArgs{false, timeoutMs, 1, 1, 1}) != status::printReady)
    return nullptr;
  const uint32_t cal = getNumCalColumns();
  const uint32_t image = getNumImageColumns();
  const uint32_t rate = getNumRateColumns();
  if (cal + image + rate == 0) return nullptr;
  auto line = std::make_unique<ScanLine>(cal + image + rate);
  uint8_t* bytes = line->buffer();
  // Each channel fills its own share of the line; a channel narrower than the sensor says
  // leaves the rest of its share 0.
  auto copyRow = [&](const VArray& channel, uint32_t offset, uint32_t columns) {
    // A channel without rows copies nothing, since there is no row 0 to read.
    const uint32_t n = std::min(columns, channel.Rows() > 0 ? channel.Cols() : 0u);
    for (uint32_t c = 0; c < n; ++c)
      bytes[offset + c] = static_cast<uint8_t>(static_cast<int32_t>(channel.Get(0, c)));
  };
  // Calibration, image and rate follow each other: with 8, 128 and 16 columns they start at 0, 8
  // and 136 in a line of 152 bytes.
  copyRow(temp->S0S1Data(), 0, cal);
  copyRow(temp->ImageData(), cal, image);
  copyRow(temp->RateDataChannel(), cal + image, rate);
  return line;
}

// Returns the last index, not the count: 16 columns give 15, and both 0 and 1 give 0. A closed
// sensor also returns 0 but leaves first and last untouched.
uint32_t Sensor::getRateColumnRange(uint32_t* first, uint32_t* last) {
  UseScope use(*this);
  if (!use.open()) return 0;
  const uint32_t columns = getNumRateColumns();
  const uint32_t lastColumn = columns > 0 ? columns - 1 : 0;
  if (first != nullptr) *first = 0;
  if (last != nullptr) *last = lastColumn;
  return lastColumn;
}

}  // namespace zel
