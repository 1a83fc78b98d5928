// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7: construction, identity, open, configuration, close, reopen and reset.
#include "sensor/kx7.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/sensor_parameters.h"
#include "platform/clock.h"
#include "protocol/status_codes.h"
#include "utility/persistent_setting.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

constexpr uint32_t kSe = VTRACE_SENSOR;
constexpr uint32_t kSeErr = VTRACE_ERROR | VTRACE_SENSOR;

constexpr uint16_t kUnusedChannel = 0xFFFF;
constexpr uint32_t kResetSettleMs = 2000;   // time for the removal to be delivered
constexpr uint32_t kResetReturnMs = 5000;   // then at most this long for the unit to answer
constexpr uint32_t kResetStepMs = 100;
constexpr uint32_t kReopenLimitMs = 10000;
constexpr uint32_t kReopenStepMs = 200;

}  // namespace

Sensor* Kx7::make(SensorGroup* group, const char* commLabel, const char* sensorLabel,
                  uint64_t reserved, uint32_t unit) {
  return new (std::nothrow) Kx7(group, 0, commLabel, sensorLabel, reserved, unit);
}

Kx7::Kx7(SensorGroup* group, uint64_t module, const char* commLabel, const char* sensorLabel,
         uint64_t reserved, uint32_t unit)
    : Sensor(group, commLabel, sensorLabel, reserved),
      m_module(module),
      m_handler(unit, false),
      m_eventListener(this) {
  resetSensorInfo();
  ZEL_TRACE(kSe, true, "kx7::kx7, unitNumber %d", static_cast<int>(unit));
  addEventListener(&m_eventListener, 0);
  ZEL_TRACE(kSe, true, "kx7::kx7(%p) added listener %p to sensor group %p", static_cast<void*>(this),
            static_cast<void*>(&m_eventListener), static_cast<void*>(getGroup()));
  setUnit(unit);
  PersistentSetting hostFingerDetection("Kx7", "EnableHostFingerDetection", 0u,
                                        PersistentSetting::Root::localMachine, 0, 0);
  m_enableHostFingerDetection.store(hostFingerDetection.getValue() != 0);
}

Kx7::~Kx7() {
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7 START: &m_eventListener=%p", static_cast<void*>(this),
            static_cast<void*>(&m_eventListener));
  // Off the notifier first: a listener call already running (a reopen) is waited for, and
  // none starts on a sensor being torn down.
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7: remove listener %p from SensorGroup", static_cast<void*>(this),
            static_cast<void*>(&m_eventListener));
  removeEventListener(&m_eventListener);
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7: listener %p removed from SensorGroup", static_cast<void*>(this),
            static_cast<void*>(&m_eventListener));
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7: Waiting for threads to exit", static_cast<void*>(this));
  // Leaves the group and waits until no operation runs on the sensor.
  waitForIdle();
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7: All threads exited", static_cast<void*>(this));
  {
    std::lock_guard lock(m_bufferLock);
    m_lockCount = 0;
    m_target.reset();
  }
  cleanPrintBuffer(true);
  ZEL_TRACE(kSe, true, "kx7(%p)::~kx7DONE", static_cast<void*>(this));
}

void Kx7::resetSensorInfo() {
  auto info = std::make_unique<protocol::SensorInfoRecord>();
  std::memset(info.get(), 0, sizeof *info);
  info->sensorInfoWord = 1;
  std::snprintf(info->name, sizeof info->name, "unknown");
  std::snprintf(info->description, sizeof info->description, "unknown");
  std::lock_guard lock(m_infoLock);
  adoptSensorInfo(*info);
}

void Kx7::adoptSensorInfo(const protocol::SensorInfoRecord& info) {
  std::memcpy(&m_sensorInfo, &info, sizeof m_sensorInfo);
  m_sensorInfo.name[sizeof m_sensorInfo.name - 1] = '\0';
  m_sensorInfo.description[sizeof m_sensorInfo.description - 1] = '\0';
  m_name = lastingText(m_sensorInfo.name, sizeof m_sensorInfo.name);
  m_description = lastingText(m_sensorInfo.description, sizeof m_sensorInfo.description);
}

// A caller may hold a text while a reopen brings new ones, so none is ever released.
const char* Kx7::lastingText(const char* text, size_t size) {
  const std::string wanted(text, strnlen(text, size));
  for (const std::string& known : m_texts)
    if (known == wanted) return known.c_str();
  return m_texts.emplace_back(wanted).c_str();
}

protocol::SensorInfoRecord Kx7::sensorInfo() const {
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo;
}

// ---- Identity ----

uint16_t Kx7::getFlexTapeID() {
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.FlexTapeID;
}

uint16_t Kx7::getFlexVersion() {
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.flexVersion;
}

uint16_t Kx7::getSensorInfoWord() {
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.sensorInfoWord;
}

bool Kx7::isVersionFlagSet() {
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.versionFlag != 0;
}

const char* Kx7::getName() {
  std::lock_guard lock(m_infoLock);
  return m_name;
}

const char* Kx7::getDescription() {
  std::lock_guard lock(m_infoLock);
  return m_description;
}

bool Kx7::getVersionFields(uint16_t* w3, uint16_t* w4, uint8_t* byteB) {
  std::lock_guard lock(m_infoLock);
  if (w3 != nullptr) *w3 = m_sensorInfo.versionWords[3];
  if (w4 != nullptr) *w4 = m_sensorInfo.versionWords[4];
  if (byteB != nullptr) *byteB = m_sensorInfo.versionByteB;
  return m_sensorInfo.versionByteA != 0;
}

void Kx7::getVersionInfo(uint8_t* flag, uint16_t* w0, uint16_t* w1, uint16_t* w2) {
  std::lock_guard lock(m_infoLock);
  if (flag != nullptr) *flag = m_sensorInfo.versionFlag;
  if (w0 != nullptr) *w0 = m_sensorInfo.versionWords[0];
  if (w1 != nullptr) *w1 = m_sensorInfo.versionWords[1];
  if (w2 != nullptr) *w2 = m_sensorInfo.versionWords[2];
}

bool Kx7::getFlashInfo(uint8_t* info) {
  std::lock_guard lock(m_infoLock);
  if (info != nullptr) *info = m_sensorInfo.flashInfo;
  return true;
}

bool Kx7::isNamed(const char* name) {
  if (name == nullptr) return false;
  const char* own = getName();
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *name != '\0' && *own != '\0'; ++name, ++own)
    if (lower(*name) != lower(*own)) return false;
  return *name == *own;
}

bool Kx7::isUnit(uint32_t unit) { return unit == m_handler.getOpenUnitNumber(); }

void Kx7::setAuxiliaryData(void* a, void* b, void* c) {
  m_auxiliary[0] = a;
  m_auxiliary[1] = b;
  m_auxiliary[2] = c;
}

bool Kx7::setTestPattern(bool on) {
  m_testPattern.store(on ? 1 : 0);
  return true;
}

// Nothing in the sensor sets the status word; it reads 0.
void Kx7::getStatusWord(uint32_t* out) {
  if (out != nullptr) *out = m_statusWord;
}

uint32_t Kx7::getNumImageColumns() {
  const uint16_t lo = cachedParameter(kParamImageFirst), hi = cachedParameter(kParamImageLast);
  return hi >= lo ? hi - lo + 1u : 0u;
}

uint32_t Kx7::getNumRateColumns() {
  const uint16_t lo = cachedParameter(kParamRateFirst), hi = cachedParameter(kParamRateLast);
  return hi >= lo ? hi - lo + 1u : 0u;
}

uint32_t Kx7::getNumCalColumns() {
  const uint16_t lo = cachedParameter(kParamCalFirst), hi = cachedParameter(kParamCalLast);
  return hi >= lo ? hi - lo + 1u : 0u;
}

// ---- Bulk reads: the handler's, for this sensor's unit ----

bool Kx7::bulkReadAbort() { return m_handler.bulkReadAbort(m_handler.getOpenUnitNumber()) == status::OK; }

uint32_t Kx7::bulkReadCompletion(int32_t* status) {
  int32_t local = -1;
  if (status == nullptr) status = &local;
  *status = -1;
  return m_handler.bulkReadCompletion(m_handler.getOpenUnitNumber(), status);
}

uint32_t Kx7::bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t encryptionValue,
                       bool returnImmediately, int32_t* status, uint32_t lines, const ScanArgs& args) {
  int32_t local = -1;
  if (status == nullptr) status = &local;
  *status = -1;
  return m_handler.bulkRead(m_handler.getOpenUnitNumber(), buffer, length, timeoutMs, encryptionValue,
                            returnImmediately ? 1 : 0, status, lines, args.a ? 1u : 0u, args.wait, args.c,
                            args.d, args.b, m_testPattern.load());
}

// ---- Lifecycle ----

bool Kx7::open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool openB) {
  int32_t local = -1;
  if (status == nullptr) status = &local;
  ZEL_TRACE(kSe, true, "kx7::open %d", static_cast<int>(unit));
  setUnit(unit);
  m_disableFlashUpdate.store(disableFlashUpdate);
  m_openB.store(openB);
  *status = m_handler.openUnit(unit, disableFlashUpdate ? 1 : 0, openB ? 1 : 0, false);
  if (*status != 103) {
    ZEL_TRACE(kSeErr, false, "kx7::open - m_handler.openUnit( %d ) failed, error %ld", static_cast<int>(unit),
              static_cast<long>(*status));
    return false;
  }
  ZEL_TRACE(kSe, true, "kx7::open - m_handler.openUnit( %d ) succeeded", static_cast<int>(unit));
  reviveForBusiness();
  if (openB) return true;
  *status = configureOrAwait(disableFlashUpdate);
  if (*status == 103) return true;
  ZEL_TRACE(kSeErr, false, "kx7::open - configure() Failed, return %lu", static_cast<unsigned long>(*status));
  return false;
}

int32_t Kx7::configure(bool disableFlashUpdate) {
  UseScope use(*this);
  if (!use.open()) {
    ZEL_TRACE(kSe, true,
              "kx7::configure - sensor was closed, return ZELQUARNE_SENSOR_printErrorSensorDeleted");
    return 116;
  }
  // The answers are what was seen, not the status read again: by then a configure that ran
  // meanwhile may have failed and set it back to 103 with nothing taken.
  if (m_configured.load()) return 103;
  int32_t expected = 103;
  // One configure at a time: a second caller sees 104 while the first reads the record.
  if (!m_configureStatus.compare_exchange_strong(expected, 104)) return 104;
  // However this configure ends, the status leaves 104 and whoever waits for it hears so.
  struct Finished {
    std::atomic<int32_t>& status;
    ~Finished() {
      status.store(103);
      status.notify_all();
    }
  } finished{m_configureStatus};
  ZEL_TRACE(kSe, true, "kx7::configure( disableFlashUpdate=%d", disableFlashUpdate ? 1 : 0);

  auto info = std::make_unique<protocol::SensorInfoRecord>();
  const int32_t status = m_handler.getVersionInfo(m_handler.getOpenUnitNumber(), info.get());
  if (status != 100) {
    ZEL_TRACE(kSeErr, false, "kx7::configure( %d ) failed to get sensor info, status %ld",
              disableFlashUpdate ? 1 : 0, static_cast<long>(status));
    // The next configure asks again: a passing failure must not leave the sensor configured
    // with an empty record.
    return status;
  }
  // Defaults for what the sensor does not supply (the valid flags stay as the sensor set
  // them); then the values that become offsets, sizes and shifts must fit the line.
  const std::pair<uint16_t, uint16_t> defaults[] = {{kParamAdcOffsetBias, 128},
                                                    {kParamOffsetDivisor, 1},
                                                    {kParamEncryptionValue, 0},
                                                    {kParamAdcOffsetLow, kUnusedChannel},
                                                    {kParamAdcOffsetHigh, kUnusedChannel}};
  for (const auto& [id, value] : defaults)
    if (info->parameterValid[id] == 0) info->parameters[id] = value;
  if (info->FlexTapeID == 8) info->parameters[kParamMinimumCount] = 0;
  std::string why;
  if (!checkLineParameters(info->parameters, &why)) {
    ZEL_TRACE(kSeErr, false, "kx7::configure: sensor parameters do not fit the %u-byte line (%s), status %ld",
              static_cast<unsigned>(kLineLength), why.c_str(), 112l);
    return 112;
  }
  {
    // Built aside, taken in one step: readers see the old record or the new one.
    std::lock_guard lock(m_infoLock);
    adoptSensorInfo(*info);
  }

  m_dataEncryption.store(cachedParameter(kParamDataEncryption) != 0);
  m_imageMirrored.store(cachedParameter(kParamImageMirrored) != 0);
  m_polarityReversed.store(cachedParameter(kParamPolarityReversed) != 0);
  // The sensor's own calibration time when it gives one, else the fixed default.
  m_calibrationWait.store(cachedValid(kParamCalibrationWait) ? cachedParameter(kParamCalibrationWait)
                                                             : kDefaultCalibrationWaitMs);

  m_configured.store(true);
  return 103;
}

int32_t Kx7::configureOrAwait(bool disableFlashUpdate) {
  int32_t status = configure(disableFlashUpdate);
  // 104: a reopen on the notifier's thread is reading the record. Until it has taken it the
  // table is the empty one, so nothing can be reported yet.
  while (status == 104) {
    m_configureStatus.wait(104);
    status = configure(disableFlashUpdate);
  }
  return status;
}

bool Kx7::close() {
  ZEL_TRACE(kSe, true, "kx7::close %lu", static_cast<unsigned long>(unitNumber()));
  m_handler.closeUnit(m_handler.getOpenUnitNumber());
  m_configured.store(false);
  closeForBusiness();
  return true;
}

bool Kx7::isOpen() { return m_handler.checkUnit(m_handler.getOpenUnitNumber()); }

bool Kx7::reopen(int32_t* status) {
  int32_t local = -1;
  if (status == nullptr) status = &local;
  ZEL_TRACE(kSe, true, "kx7::reopen");
  close();
  uint32_t waited = 0;
  if (m_resetting.load()) {
    const uint32_t ms = m_calibrationWait.load() + 200u;
    platform::sleepMs(ms);
    waited += ms;
  }
  const uint32_t unit = unitNumber();
  bool opened = open(status, unit, m_disableFlashUpdate.load(), m_openB.load());
  while (!opened && waited < kReopenLimitMs) {
    platform::sleepMs(kReopenStepMs);
    waited += kReopenStepMs;
    opened = open(status, unit, m_disableFlashUpdate.load(), m_openB.load());
  }
  return opened;
}

bool Kx7::resetUnit() {
  UseScope use(*this);
  m_resetting.store(true);
  const uint32_t unit = m_handler.getOpenUnitNumber();
  if (m_handler.resetUnit(unit) != 100) {
    m_resetting.store(false);
    return false;
  }
  m_handler.closeUnit(unit);
  // The removal and the insertion reach this process on the notifier's thread, not in this
  // caller's queue: there is nothing to pump, only time to give them.
  platform::sleepMs(kResetSettleMs);
  bool back = isOpen();
  for (uint32_t waited = 0; !back && waited < kResetReturnMs; waited += kResetStepMs) {
    platform::sleepMs(kResetStepMs);
    back = isOpen();
  }
  m_resetting.store(false);
  return back;
}

}  // namespace zel
