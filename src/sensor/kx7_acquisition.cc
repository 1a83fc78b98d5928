// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7: print acquisition. Waits for the sensor to finish calibrating, copies the service's
// baselines into the capture, sizes the print buffer, runs the bulk read to the end or leaves
// it running in the service, collects or aborts it, and hands the raw lines to the parser.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "image/sensor_data.h"
#include "platform/clock.h"
#include "sensor/kx7.h"
#include "sensor/rate_finger_position.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

constexpr uint32_t kSe = VTRACE_SENSOR;
constexpr uint32_t kSeErr = VTRACE_ERROR | VTRACE_SENSOR;

constexpr uint32_t kScanAllLimit = 2000;   // lines of one sensor when the whole group scans
constexpr uint32_t kScanAllExtra = 1000;   // read beyond the limit, for the swipe's tail
constexpr uint32_t kMaxRateBytes = 83;

// Shared by all sensors in the process. The polling loop loads it again on each round, so a change
// also applies to a capture that is already waiting.
std::atomic<uint32_t> gCalibrationLimitMs{Kx7::kCalibrationLimitMs};

// Makes the channel a single row and copies one value per column, so `bytes` must hold at least
// kBaselineColumns entries.
void storeBaseline(VArray& channel, const uint8_t* bytes) {
  channel.SetSize(1, protocol::kBaselineColumns);
  for (uint32_t c = 0; c < protocol::kBaselineColumns; ++c) channel.Set(0, c, bytes[c]);
}

}  // namespace

void Kx7::setCalibrationLimitMs(uint32_t ms) noexcept { gCalibrationLimitMs.store(ms); }
uint32_t Kx7::calibrationLimitMs() noexcept { return gCalibrationLimitMs.load(); }

int32_t Kx7::beginPrintAcquisitionImpl(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines,
                                       const ScanArgs& args) {
  // Held until return, so the sensor cannot be destroyed while the capture is being started.
  UseScope use(*this);
  ZEL_TRACE(kSe, true, "kx7::beginPrintAcquisitionImpl, maxScanLines=%u", static_cast<unsigned>(maxScanLines));
  if (!use.open()) return 116;
  if (!data) return 109;

  uint32_t waited = 0;
  while (isCalibrating()) {
    if (waited == 0) ZEL_TRACE(kSe, true, "kx7::beginPrintAcquisitionImpl:: wait for sensor to finish calibrating");
    waited += kCalibrationPollMs;
    // The time is counted in poll steps, not measured. With the default 5000 ms limit the loop
    // sleeps 100 times for 50 ms, and the 101st busy poll makes waited 5050 and fails with 110. A
    // limit of 0 fails on the first busy poll.
    if (waited > gCalibrationLimitMs.load()) {
      ZEL_TRACE(kSe, true, "kx7::beginPrintAcquisitionImpl:: calibration timeout after %ld ms, stat=%ld",
                static_cast<long>(waited), 110l);
      ZEL_TRACE(kSeErr, false, "kx7::beginPrintAcquisitionImpl:: calibrating, stat fail %u", 110u);
      return 110;
    }
    platform::sleepMs(kCalibrationPollMs);
  }

  data->SetFlexVersion(getFlexVersion());
  auto baselines = std::make_unique<protocol::SensorBaselines>();
  const int32_t baselineStatus = m_handler.getSensorBaselines(baselines.get());
  if (baselineStatus != 100) {
    ZEL_TRACE(kSeErr, false, "kx7::beginPrintAcquisitionImpl:: getSensorBaselines stat fail %u",
              static_cast<unsigned>(baselineStatus));
    return baselineStatus;
  }
  // With any other value the capture's baseline channels are left as they were, and the capture
  // still goes on.
  if (baselines->present == 1) {
    storeBaseline(data->PowerUpBaseline(), baselines->powerUp);
    storeBaseline(data->DriveOffBaseline(), baselines->driveOff);
    storeBaseline(data->AltPowerUpBaseline(), baselines->altPowerUp);
    storeBaseline(data->AltDriveOffBaseline(), baselines->altDriveOff);
  }

  {
    // The target is set before the read starts because a read left running returns 104 from here,
    // and printAcquisitionStatusImpl later takes the capture from m_target.
    std::lock_guard lock(m_bufferLock);
    m_target = data;
  }
  uint32_t readLength = 0;
  int32_t status = getRawFingerprintData(maxScanLines, args, &readLength);
  // The pending read still needs the print buffer and m_target, so this path must skip the cleanup
  // below. A later printAcquisitionStatusImpl call does it once the read has ended.
  if (args.wait == 0 && status == 104) return 104;

  if (status == 103 && readLength != 0) {
    status = processPrintData(data.get(), readLength);
  } else {
    // A finished read that delivered nothing is no print.
    if (status == 103) status = 105;
    ZEL_TRACE(kSeErr, false, "kx7::beginPrintAcquisitionImpl:: post getRawFingerprintData, stat fail %ld",
              static_cast<long>(status));
  }
  // This must come after parsing, which reads the print buffer. The unforced form may keep the
  // buffer for the caller, depending on args.b and the retain flag.
  cleanPrintBuffer(false);
  std::lock_guard lock(m_bufferLock);
  m_target.reset();
  return status;
}

int32_t Kx7::getRawFingerprintData(uint32_t maxScanLines, const ScanArgs& args, uint32_t* readLength) {
  uint32_t localLength = 0;
  if (readLength == nullptr) readLength = &localLength;
  *readLength = 0;
  // Stored because the unforced cleanPrintBuffer consults it when the capture ends, which for a
  // pending read happens in a later call that has no args.
  m_argumentB.store(args.b);
  uint32_t lines = maxScanLines;
  if (args.a) {
    // For example, a request for 10000 lines on a tape ID other than 8 is cut to 2000.
    // m_scanMaxLines then records 2000, while 3000 lines are read.
    if (getFlexTapeID() != 8 && lines > kScanAllLimit) lines = kScanAllLimit;
    maxScanLines = lines;
    lines += kScanAllExtra;
  }
  m_scanMaxLines.store(maxScanLines);
  // Forced, so even a retained buffer from the previous capture goes. It takes m_bufferLock
  // itself, so it has to run before the locked block below; std::mutex is not recursive.
  cleanPrintBuffer(true);

  uint16_t bits = 0;
  if (!getSavedParameter(kParamBitsPerImageSample, &bits)) {
    ZEL_TRACE(kSeErr, false, "getRawFingerprintData:: getSavedParameter( sensorBitsPerImageSample ) failed");
    return 108;
  }
  // At 1, 2 or 4 bits per sample the transfer goes to m_packedBuffer. With any other value it goes
  // straight to the print buffer.
  const bool packed = bits == 1 || bits == 2 || bits == 4;
  uint8_t* target = nullptr;
  uint32_t targetLength = 0;
  {
    std::lock_guard lock(m_bufferLock);
    m_packedBuffer.remove();
    m_packedLineLength = 0;
    if (packed) {
      const uint32_t k = 8u / bits;
      // The cap at 287 keeps the unsigned subtraction on the next line from wrapping.
      const uint32_t p11 = std::min<uint32_t>(cachedParameter(kParamImageLast), 287);
      m_reservedColumns = 287 - p11;
      // Columns 0 to p11 take (p11 + k) / k bytes, which is their count divided by k and rounded
      // up. The reserved columns take one byte each, and the last step adds 4 and rounds up to a
      // multiple of 4. With 4 bits and p11 = 255: k = 2, 32 reserved columns, 128 image bytes, 167
      // & ~3 = 164 bytes per line.
      m_packedLineLength = (m_reservedColumns + (p11 + k) / k + 7) & ~3u;
      // Computed in 64 bits so that a large line count cannot overflow before the check against
      // kBulkDataMax.
      uint64_t packedLength = static_cast<uint64_t>(m_packedLineLength) * lines;
      // A transfer of an exact multiple of 64 bytes is avoided by one more line.
      if (packedLength % 64 == 0) {
        ++lines;
        packedLength += m_packedLineLength;
      }
      if (packedLength > protocol::kBulkDataMax) return 109;
      m_packedBuffer.set(static_cast<uint32_t>(packedLength));
    } else if ((static_cast<uint64_t>(lines) * kLineLength) % 64 == 0) {
      // The same rule for unpacked lines: 2000 lines make 584000 bytes, which is 64 * 9125, so
      // 2001 lines are read. As 292 is 4 * 73, this happens whenever the line count is a multiple
      // of 16.
      ++lines;
    }
    // The print buffer is sized for full 292-byte lines in the packed case too, because
    // processPrintData parses from it and not from m_packedBuffer.
    const uint64_t length = static_cast<uint64_t>(lines) * kLineLength;
    if (length > protocol::kBulkDataMax) {
      ZEL_TRACE(kSeErr, false, "getRawFingerprintData:: no memory, size=%lu", static_cast<unsigned long>(length));
      return 109;
    }
    m_printBuffer.setFrom(m_spareBuffer, static_cast<uint32_t>(length));
    ZEL_TRACE(kSe, true, "kx7::getRawFingerprintData m_printBuffer @ %p allocated",
              static_cast<void*>(m_printBuffer.get(false)));
    m_dataLength = 0;
    m_lockCount = 0;
    if (m_printBuffer.isNull()) {
      ZEL_TRACE(kSeErr, false, "getRawFingerprintData:: no memory, size=%lu", static_cast<unsigned long>(length));
      return 109;
    }
    // Pointer and length are taken under the lock, but the read runs after it is released.
    // Otherwise lockPrintBuffer and the other users of m_bufferLock would block for the whole
    // scan.
    target = packed ? m_packedBuffer.get(false) : m_printBuffer.get(false);
    targetLength = packed ? m_packedBuffer.length() : m_printBuffer.length();
  }

  uint16_t w0 = 0, w1 = 0;
  getVersionInfo(nullptr, &w0, &w1, nullptr);
  // Setting lines to 0 here changes only what bulkRead is asked for. The buffers are already
  // sized, and targetLength still carries their real size.
  if (m_enableHostFingerDetection.load() && lines >= 2 && getFlexTapeID() >= 8 && w0 >= 3 && w1 >= 70)
    lines = 0;  // the service decides when the swipe ends

  const uint16_t encryption = m_dataEncryption.load() ? cachedParameter(kParamEncryptionValue) : 0;
  const uint32_t timeout = args.c != 0 ? getAcquisitionTimeout() : 0;
  int32_t status = -1;
  *readLength = bulkRead(target, targetLength, timeout, encryption, args.wait == 0, &status, lines, args);
  if (args.wait == 0 && status == 104) return 104;
  ZEL_TRACE(kSe, true, "kx7::getRawFingerprintData:: readLen = %lu, stat %ld", static_cast<unsigned long>(*readLength),
            static_cast<long>(status));
  return status;
}

int32_t Kx7::printAcquisitionStatusImpl() {
  UseScope use(*this);
  int32_t status = -1;
  const uint32_t length = bulkReadCompletion(&status);
  ZEL_TRACE(kSe, true, "kx7::printAcquisitionStatusImpl, dataLen=%lu, stat=%ld, from bulkReadCompletion",
            static_cast<unsigned long>(length), static_cast<long>(status));
  // Still running: buffer and target stay in place so that the caller can ask again.
  if (status == 104) {
    ZEL_TRACE(kSe, true, "kx7::printAcquisitionStatusImpl, printPending");
    return 104;
  }
  if (status == 106) {
    ZEL_TRACE(kSeErr, false, "kx7::printAcquisitionStatusImpl::ZELQUARNE_SENSOR_printErrorTimeout");
    abortPrintAcquisitionImpl();
    return 106;
  }
  if (status == 103) {
    std::shared_ptr<SensorData> target;
    {
      std::lock_guard lock(m_bufferLock);
      // The copied shared_ptr keeps the capture alive while it is parsed outside the lock.
      target = m_target;
    }
    if (!target) {
      status = 109;
    } else if (length == 0) {
      status = 105;  // a finished read that delivered nothing is no print
    } else {
      status = processPrintData(target.get(), length);
    }
    ZEL_TRACE(kSe, true, "kx7.printAcquisitionStatusImpl, printReady, stat=%ld", static_cast<long>(status));
  }
  if (status != 103)
    ZEL_TRACE(kSeErr, false, "kx7::printAcquisitionStatusImpl::default, stat fail %ld", static_cast<long>(status));
  // Reached by finished reads, parse failures and other errors alike. Only the 104 and 106 returns
  // above leave m_target set.
  cleanPrintBuffer(false);
  std::lock_guard lock(m_bufferLock);
  m_target.reset();
  return status;
}

bool Kx7::abortPrintAcquisitionImpl() {
  bool aborted = false;
  if (isOpen()) {
    ZEL_TRACE(kSe, true, "kx7::abortPrintAcquisitionImpl - call bulkReadAbort() to cancel pending bulk read");
    // Only requests the cancellation; the print buffer and m_target are not touched here.
    aborted = bulkReadAbort();
  } else {
    ZEL_TRACE(kSeErr, false, "kx7::abortPrintAcquisitionImpl - sensor is closed - don't send command");
  }
  return aborted;
}

int32_t Kx7::setRawData(const std::shared_ptr<SensorData>& data, const uint8_t* bytes, uint32_t length,
                        uint32_t lines) {
  // A null `bytes` is accepted only with a length of 0, and the copy below is skipped in that
  // case.
  if (!data || (bytes == nullptr && length > 0)) return 109;
  cleanPrintBuffer(true);
  {
    std::lock_guard lock(m_bufferLock);
    m_target = data;
    m_scanMaxLines.store(lines);
    m_packedBuffer.remove();
    m_printBuffer.set(length);
    ZEL_TRACE(kSe, true, "kx7::setRawData m_printBuffer @ %p allocated", static_cast<void*>(m_printBuffer.get(false)));
    if (length > 0) std::memcpy(m_printBuffer.get(false), bytes, length);
  }
  // Supplied lines go through the same parser as a scan. No cleanup follows, so the print buffer
  // can still be locked and read afterwards.
  const int32_t status = processPrintData(data.get(), length);
  std::lock_guard lock(m_bufferLock);
  m_target.reset();
  return status;
}

void Kx7::cleanPrintBuffer(bool forced) {
  std::lock_guard lock(m_bufferLock);
  if (!forced) {
    // An unforced call releases the buffer only if the last capture's args.b was 0 or 1 and
    // retaining is off.
    const uint32_t b = m_argumentB.load();
    if ((b != 0 && b != 1) || m_retainPrintBuffer.load()) return;
  }
  // An unlocked block is set aside as the spare, which the next capture passes to setFrom. A
  // locked one stays in m_printBuffer for the clean() below.
  if (m_lockCount <= 0 && !m_printBuffer.isNull()) m_printBuffer.retire(m_spareBuffer);
  ZEL_TRACE(kSe, true, "kx7::cleanPrintBuffer m_printBuffer @ %p deleted", static_cast<void*>(m_printBuffer.get(false)));
  // A block a caller still holds locked is zero-filled instead of released.
  m_printBuffer.clean();
  m_dataLength = 0;
}

uint8_t* Kx7::lockPrintBuffer(uint32_t* length, uint32_t* lines, uint32_t* lineLength) {
  std::lock_guard lock(m_bufferLock);
  if (length != nullptr) *length = m_printBuffer.length();
  if (lines != nullptr) *lines = m_dataLength;
  if (lineLength != nullptr) *lineLength = kLineLength;
  // Each successful lock needs its own unlockPrintBuffer call with the returned pointer. Until the
  // count is back at 0, cleanPrintBuffer will not hand the block to the spare.
  ++m_lockCount;
  return m_printBuffer.get(false);
}

uint32_t Kx7::unlockPrintBuffer(uint8_t* buffer) {
  std::lock_guard lock(m_bufferLock);
  // A null pointer or one from an earlier buffer leaves the count unchanged and just reports it.
  if (buffer == nullptr || buffer != m_printBuffer.get(false)) return static_cast<uint32_t>(std::max(m_lockCount, 0));
  if (m_lockCount > 0) --m_lockCount;
  return static_cast<uint32_t>(m_lockCount);
}

void Kx7::setRetainPrintBuffer(bool retain) {
  // Only a call that leaves retaining off keeps the current buffer. Turning it on, turning it off
  // or setting it again drops the buffer.
  if (m_retainPrintBuffer.load() || retain) cleanPrintBuffer(true);
  m_retainPrintBuffer.store(retain);
}

// ---- Finger position ----

bool Kx7::getFingerPositionFromSensor(FingerPosition* out) {
  FingerPosition local;
  if (out == nullptr) out = &local;
  const uint32_t rate = getNumRateColumns();
  // For this tape ID the position is built from the finger state alone, without rate data. With 16
  // rate columns, states 2 and 3 give (106, 160, 3) and any other state (0, 160, 0). If the state
  // cannot be read, the latter stays in `out` and the call returns false.
  if (getFlexTapeID() == 8) {
    *out = FingerPosition(0, static_cast<uint8_t>(rate * 10), 0);
    uint8_t state = 0;
    if (!getFingerState(&state)) return false;
    if (state == 2 || state == 3) *out = FingerPosition(static_cast<uint8_t>(rate * 20 / 3), static_cast<uint8_t>(rate * 10), 3);
    return true;
  }
  uint8_t reply[protocol::kRateDataReplyMax] = {};
  if (getRawRateData(reply) != 100) {
    out->clear();
    return false;
  }
  // Keeps compute within the data part of the reply, even if the sensor reports more rate columns
  // than the reply can hold.
  const uint32_t n = std::min<uint32_t>(rate, protocol::kRateDataReplyMax - protocol::kReplyDataOffset);
  *out = m_ratePosition.compute(reply + protocol::kReplyDataOffset, n, cachedParameters().data());
  return true;
}

void Kx7::getFingerPositionFromData(SensorData* data, FingerPosition* out) {
  FingerPosition local;
  if (out == nullptr) out = &local;
  // Only row 0 of the rate channel is used below, so one row is enough; with none the position is
  // cleared.
  if (data == nullptr || data->RateDataChannel().Rows() == 0) {
    out->clear();
    return;
  }
  const VArray& rate = data->RateDataChannel();
  uint32_t cols = rate.Cols();
  ZELASSERT(cols <= kMaxRateBytes);
  // This bounds the writes into the fixed array by itself, whatever the assertion does.
  cols = std::min(cols, kMaxRateBytes);
  uint8_t bytes[kMaxRateBytes];
  // Adding 128 turns the stored signed values back into unsigned bytes, the form compute also gets
  // from the sensor's reply: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
  for (uint32_t c = 0; c < cols; ++c)
    bytes[c] = static_cast<uint8_t>(static_cast<int32_t>(rate.Get(0, c)) + 128);
  *out = m_ratePosition.compute(bytes, cols, cachedParameters().data());
}

}  // namespace zel
