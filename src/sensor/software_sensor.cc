// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/software_sensor.h"

#include <cstring>

#include "image/file_sensor_data_input_stream.h"
#include "image/sensor_data.h"
#include "platform/clock.h"
#include "platform/system/file_chooser.h"
#include "protocol/sensor_command_frames.h"
#include "protocol/status_codes.h"
#include "utility/vtrace.h"

namespace zel {

// Stands in for a device: captures are filled from a file the user picks, and device queries such
// as versions and bulk reads return fixed results. beginPrintAcquisitionImpl loads the file on the
// calling thread, then sets m_readyTime; printAcquisitionStatusImpl turns the pending status into
// ready once that time has passed, so the change happens only when someone polls. Start, poll and
// abort share m_status and m_readyTime, which are atomic because these calls may come from
// different threads.
SoftwareSensor::SoftwareSensor(SensorGroup* group, const char* commLabel, const char* sensorLabel,
                               uint64_t reserved)
    : Sensor(group, commLabel, sensorLabel, reserved) {}

// Waits here and not in the base, because once this destructor ends m_status and the other members
// are gone and virtual calls no longer reach this class's overrides.
SoftwareSensor::~SoftwareSensor() { waitForIdle(); }

bool SoftwareSensor::getVersionFields(uint16_t* a, uint16_t* b, uint8_t* c) {
  if (a != nullptr) *a = 0;
  if (b != nullptr) *b = 0;
  if (c != nullptr) *c = 0;
  return false;
}

uint32_t SoftwareSensor::bulkReadCompletion(int32_t* status) {
  if (status != nullptr) *status = status::failed;
  return 0;
}

uint32_t SoftwareSensor::bulkRead(uint8_t*, uint32_t, uint32_t, uint16_t, bool, int32_t* status,
                                  uint32_t, const ScanArgs&) {
  if (status != nullptr) *status = status::failed;
  return 0;
}

bool SoftwareSensor::getFlashInfo(uint8_t* signature) {
  if (signature != nullptr) *signature = 0;
  return true;
}

bool SoftwareSensor::setTestPattern(bool on) {
  m_testPattern = on ? 1 : 0;
  return on;
}

bool SoftwareSensor::getSensorConfig(std::string* out) {
  if (out != nullptr) *out = kConfigText;
  return true;
}

bool SoftwareSensor::getVersion(std::string* out) {
  if (out != nullptr) *out = kVersionText;
  return true;
}

void SoftwareSensor::getVersionInfo(uint8_t* flag, uint16_t* w0, uint16_t* w1, uint16_t* w2) {
  if (flag != nullptr) *flag = 0;
  if (w0 != nullptr) *w0 = 3;
  if (w1 != nullptr) *w1 = 25;
  if (w2 != nullptr) *w2 = 0;
}

uint32_t SoftwareSensor::getRateColumnRange(uint32_t* first, uint32_t* last) {
  // The base class works the range out once and later calls use the stored pair. If that first
  // call throws, the flag stays unset and the next caller tries again. The result is last - first,
  // so 3 and 30 would give 27.
  std::call_once(m_rateRangeOnce,
                 [this] { Sensor::getRateColumnRange(&m_firstRateColumn, &m_lastRateColumn); });
  if (first != nullptr) *first = m_firstRateColumn;
  if (last != nullptr) *last = m_lastRateColumn;
  return m_lastRateColumn - m_firstRateColumn;
}

int32_t SoftwareSensor::loadChosenFile(SensorData& data) {
  platform::FileChooserRequest request;
  request.title = kDialogTitle;
  request.filters = {{"Kelvarin Raw Data Files", "*.zel"}, {"CSV Files", "*.csv"}};
  request.defaultExtension = "ZEL";
  std::string path;
  if (!platform::chooseFile(request, &path)) {
    ZEL_TRACE(VTRACE_SENSOR, false, "SoftwareSensor::beginPrintAcquisitionImpl - no file chosen");
    return status::printErrorTimeout;
  }
  FileSensorDataInputStream stream(path);
  if (stream.open() != kStreamOK) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "SoftwareSensor::beginPrintAcquisitionImpl - cannot open %s", path.c_str());
    return status::printErrorTimeout;
  }
  const int32_t read = stream.read(data, 0xFFFFFFFFu, nullptr);
  // Closed before the result is looked at, so the failure path releases the file too.
  stream.close();
  if (read != kStreamOK) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false,
              "SoftwareSensor::beginPrintAcquisitionImpl - %s is not a capture file (%d)",
              path.c_str(), static_cast<int>(read));
    return status::printErrorTimeout;
  }
  return status::printPending;
}

int32_t SoftwareSensor::beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>& data,
                                                  uint32_t maxScanLines, const ScanArgs& args) {
  if (!data) return status::printError;
  if (maxScanLines < 2) {
    // A single-line request is a finger check: answer at once with empty channels.
    // Cleared first: a reused capture keeps its old values and widths otherwise.
    auto zeroed = [](VArray& channel, uint32_t columns) {
      channel.Clear(true);
      channel.SetSize(1, columns);
    };
    zeroed(data->ImageData(), kImageColumns);
    zeroed(data->RateDataChannel(), kRateColumns);
    zeroed(data->S0S1Data(), kCalColumns);
    zeroed(data->TimeStampData(), kRateColumns);
    m_readyTime.store(0);
    m_status.store(status::printReady);
    return status::printReady;
  }
  // While the chooser is open, polls read printErrorTimeout. The old ready time is cleared because
  // it could otherwise run out during the choice and make printAcquisitionStatusImpl report a
  // print that was not loaded.
  m_status.store(status::printErrorTimeout);
  m_readyTime.store(0);
  const int32_t status = loadChosenFile(*data);
  if (status == status::printPending) {
    // Adding 500 to tick 4294966796 wraps to 0, which would leave the capture pending for ever.
    // The second sum helps only if the tick has moved on; otherwise 1 is used, one tick late.
    uint32_t ready = tick() + kReadyDelayMs;
    // 0 means "nothing pending", so a sum that wraps to 0 is taken again.
    if (ready == 0) ready = tick() + kReadyDelayMs;
    if (ready == 0) ready = 1;
    m_readyTime.store(ready);
  }
  m_status.store(status);
  if (status == status::printPending && args.wait != 0) {
    // A caller that waits for the swipe gets the print once it is ready, as from a sensor
    // that blocks until the finger has passed.
    while (printAcquisitionStatusImpl() == status::printPending) platform::sleepMs(10);
    // Read again because the loop also ends when abortPrintAcquisitionImpl on another thread has
    // set printError.
    return m_status.load();
  }
  return status;
}

int32_t SoftwareSensor::printAcquisitionStatusImpl() {
  const uint32_t ready = m_readyTime.load();
  // Compared as a signed distance so that a tick that wraps past 0 still counts as later.
  if (ready != 0 && static_cast<int32_t>(tick() - ready) >= 0) {
    m_readyTime.store(0);
    m_status.store(status::printReady);
  }
  return m_status.load();
}

bool SoftwareSensor::abortPrintAcquisitionImpl() {
  // With the ready time cleared, later polls cannot turn the aborted capture into a ready one.
  m_readyTime.store(0);
  m_status.store(status::printError);
  return true;
}

void SoftwareSensor::getFingerPositionFromData(SensorData* data, FingerPosition* out) {
  if (out == nullptr) return;
  if (data == nullptr) {
    out->clear();
    return;
  }
  const RateData& rate = data->RateDataChannel();
  // No rows means no columns, so an empty channel gives a position of 0, 0 and no flags.
  const uint32_t columns = rate.Rows() > 0 ? rate.Cols() : 0;
  uint32_t count = 0;
  for (uint32_t c = columns; c-- > 0;) {
    if (rate.Get(0, c) < 100.0f) break;
    count = c + 1;
  }
  const uint8_t countByte = static_cast<uint8_t>(count);
  uint8_t flags = 0;
  // The flags add up: a count of 80 sets both and gives 3, 65 gives 2, 59 gives 0.
  if (countByte >= 75) flags |= 1;
  if (countByte >= 60) flags |= 2;
  *out = FingerPosition(countByte, static_cast<uint8_t>(columns), flags);
}

bool SoftwareSensor::getFingerPositionFromSensor(FingerPosition* out) {
  if (out != nullptr) *out = FingerPosition(100, 36, 3);
  return true;
}

uint32_t SoftwareSensor::sendReceiveMessage(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                                            uint32_t maxReplyLength, int32_t* status) {
  // The length is tested before frameCode reads the head. A refused command returns 0 and leaves
  // *status and the reply untouched, so callers have to check the return value.
  if (command == nullptr || commandLength < protocol::kFrameHeadSize ||
      protocol::frameCode(command) != protocol::kCmdGPIO || reply == nullptr ||
      maxReplyLength < protocol::kGPIOReplyLength)
    return 0;
  std::memset(reply, 0, protocol::kGPIOReplyLength);
  if (status != nullptr) *status = status::OK;
  return protocol::kGPIOReplyLength;
}

uint8_t* SoftwareSensor::lockPrintBuffer(uint32_t* length, uint32_t* lines, uint32_t* lineLength) {
  if (length != nullptr) *length = 0;
  if (lines != nullptr) *lines = 0;
  if (lineLength != nullptr) *lineLength = 0;
  return nullptr;
}

bool SoftwareSensor::getSavedParameter(uint16_t id, uint16_t* value) {
  if (value != nullptr) *value = id;
  return true;
}

uint8_t SoftwareSensor::getParameterCache(uint8_t* values, uint8_t* valid) {
  // Both arrays need room for 8 bytes; they come back zeroed although the result is 1.
  if (values != nullptr) std::memset(values, 0, 8);
  if (valid != nullptr) std::memset(valid, 0, 8);
  return 1;
}

void SoftwareSensor::getStatusWord(uint32_t* out) {
  if (out != nullptr) *out = 0;
}

uint32_t SoftwareSensor::sendIOCTL(uint32_t, int32_t* status) {
  if (status != nullptr) *status = status::OK;
  return 0;
}

}  // namespace zel
