// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7: the sensor's numbered commands. Each is a frame built byte by byte
// (protocol/sensor_command_frames.h), sent as a SendCommand request, and its reply read byte by
// byte; a reply of any length other than the command's is a failure.
#include <cstdio>
#include <cstring>

#include "sensor/kx7.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

using namespace protocol;

// Turns each sensor command into one request and one reply: a method builds its frame,
// sendReceiveMessage sends it through m_handler and checks that the reply carries the command's
// tag, and the method then checks length and reply status before it takes data out. Parameter
// reads and writes also maintain a table of values and valid flags in m_sensorInfo, guarded by
// m_infoLock, which getSavedParameter consults before it asks the sensor. That lock is held only
// while the table is copied or changed, not while a command is under way. The control codes at the
// end use no frame and go to the handler directly.
constexpr uint32_t kSe = VTRACE_SENSOR;
constexpr uint32_t kSeErr = VTRACE_ERROR | VTRACE_SENSOR;

// Each text begins with a comma because getSensorConfig appends it to a line already begun. Chip 0
// is also what getChipTypeFromSensor returns after two failed reads, so the default covers only
// numbers above 10.
const char* chipTypeText(uint16_t chip) {
  switch (chip) {
    case 0: return ", communications lost to sensor";
    case 1: return ", KA chip";
    case 2: return ", KB chip";
    case 3: return ", KC chip";
    case 4: return ", KD chip";
    case 5: return ", Kel-9 chip";
    case 6: return ", KA-5 chip";
    case 7: return ", KB-5 chip";
    case 8: return ", KC-5 chip";
    case 9: return ", KD-5 chip";
    case 10: return ", Kel-9C chip";
    default: return ", failed to get chip type";
  }
}

}  // namespace

// ---- Parameter cache ----

void Kx7::cacheParameter(uint16_t id, uint16_t value, bool valid) {
  // Ids past the table are dropped silently here and answered with 0 or false by the readers
  // below, so a caller may pass an unchecked id.
  if (id >= kSensorParameterCount) return;
  std::lock_guard lock(m_infoLock);
  m_sensorInfo.parameters[id] = value;
  m_sensorInfo.parameterValid[id] = valid ? 1 : 0;
}

// Gives the stored value whether or not it is marked valid. cachedValid tells the difference, but
// takes the lock separately, so another thread may change the entry between the two calls.
uint16_t Kx7::cachedParameter(uint16_t id) const {
  if (id >= kSensorParameterCount) return 0;
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.parameters[id];
}

bool Kx7::cachedValid(uint16_t id) const {
  if (id >= kSensorParameterCount) return false;
  std::lock_guard lock(m_infoLock);
  return m_sensorInfo.parameterValid[id] != 0;
}

// Clears the flag and leaves the value, so the next getSavedParameter goes to the sensor while
// cachedParameter still gives the old number.
void Kx7::invalidateParameter(uint16_t id) {
  if (id >= kSensorParameterCount) return;
  std::lock_guard lock(m_infoLock);
  m_sensorInfo.parameterValid[id] = 0;
}

// Copies the table under one lock, so the values belong to the same moment; separate
// cachedParameter calls would not ensure that. The valid flags are not part of the result.
std::array<uint16_t, protocol::kSensorParameterCount> Kx7::cachedParameters() const {
  std::array<uint16_t, protocol::kSensorParameterCount> out{};
  std::lock_guard lock(m_infoLock);
  std::copy(std::begin(m_sensorInfo.parameters), std::end(m_sensorInfo.parameters), out.begin());
  return out;
}

// ---- Sending ----

uint32_t Kx7::sendReceiveMessage(int32_t* status, uint8_t* frame, uint32_t length, uint8_t* reply,
                                 uint32_t maxReply, uint32_t timeoutMs) {
  // Stands in for a null status so that the code below can write through the pointer without
  // testing it.
  int32_t local = -2;
  if (status == nullptr) status = &local;
  *status = -2;
  uint32_t result = 0;
  // Looked up before the checks because the closing trace uses it on every path; a null or short
  // frame has no code to read.
  const char* name = frame != nullptr && length >= kFrameHeadSize ? sensorCommandName(frameCode(frame))
                                                                    : sensorCommandName(kSensorCommandCount);
  // Taken before the handler is touched and held until the method returns.
  UseScope use(*this);
  if (!use.open()) {
    *status = 116;
    ZEL_TRACE(kSeErr, false, "kx7::sendReceiveMessage: sensor was closed, status=%ld", static_cast<long>(*status));
  } else if (frame == nullptr || length < kFrameHeadSize) {
    ZEL_TRACE(kSeErr, false, "kx7::sendReceiveMessage: no command frame, status=%ld", static_cast<long>(*status));
  } else {
    // kCommandTimeout is a marker here: it is replaced by the timeout in force at the time of the
    // call, while other values are used as given.
    if (timeoutMs == kCommandTimeout) timeoutMs = getCommandTimeout();
    result = m_handler.sendCommandReceiveReply(status, m_handler.getOpenUnitNumber(), frame, length, reply,
                                               maxReply, timeoutMs);
    if (result == 0) {
      ZEL_TRACE(kSeErr, false, "kx7::sendReceiveMessage: received 0 bytes, status=%ld", static_cast<long>(*status));
    } else if (result < 4 || frameTag(frame) != frameTag(reply)) {
      // A reply too short to carry a tag cannot be matched to the command either.
      const uint32_t replyTag = result >= 4 ? frameTag(reply) : 0;
      *status = 129;
      ZEL_TRACE(kSeErr, false, "kx7::sendReceiveMessage: sequence # mismatch (command %lu, reply %lu), status=%ld",
                static_cast<unsigned long>(frameTag(frame)), static_cast<unsigned long>(replyTag),
                static_cast<long>(*status));
      // Callers judge by the byte count, so 0 makes them reject the reply although its bytes are
      // still in their buffer.
      result = 0;
    }
  }
  ZEL_TRACE(kSe, true, "Kx7::sendReceiveMessage: command [%s], bytesRead=%d, status=%ld", name,
            static_cast<int>(result), static_cast<long>(*status));
  return result;
}

uint32_t Kx7::sendReceiveMessage(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                                 uint32_t maxReplyLength, int32_t* status) {
  // Keeps the memcpy within kMaxFrameSize. A frame that is too short passes here and is refused by
  // the other overload.
  if (command == nullptr || commandLength > kMaxFrameSize) {
    if (status != nullptr) *status = -2;
    return 0;
  }
  // The caller's frame is const: the service's tag goes into a copy.
  SensorFrame frame;
  std::memcpy(frame.data(), command, commandLength);
  frame.length = commandLength;
  return sendReceiveMessage(status, frame.data(), commandLength, reply, maxReplyLength);
}

// ---- Parameters ----

bool Kx7::readParameter(uint16_t id, uint16_t* value) {
  // Accepts the value only with the exact reply length and an OK status, then caches it as valid.
  // After a failure *value is untouched and the cached entry is marked stale, so that
  // getSavedParameter asks again instead of giving an old value.
  SensorFrame frame = getParamFrame(id);
  uint8_t reply[kGetParamReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  if (n == kGetParamReplyLength && replyStatus(reply) == kReplyOK) {
    const uint16_t v = getU16(reply + kReplyDataOffset);
    cacheParameter(id, v, true);
    if (value != nullptr) *value = v;
    return true;
  }
  invalidateParameter(id);
  return false;
}

// Returns true only for an OK reply. When the command fails outright it is unknown whether the
// sensor took the value, so the entry is marked stale and the next getSavedParameter reads it
// back.
bool Kx7::setParameter(uint16_t id, uint16_t value) {
  SensorFrame frame = setParamFrame(id, value);
  uint8_t reply[kSetParamReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  if (n == kSetParamReplyLength && (replyStatus(reply) == kReplyOK || replyStatus(reply) == kReplySetParamWarning)) {
    cacheParameter(id, value, true);
    // A warning means the sensor took the value but not as asked.
    return replyStatus(reply) == kReplyOK;
  }
  invalidateParameter(id);
  return false;
}

// A valid entry spares the sensor a command; otherwise the call lasts as long as readParameter
// does, so avoid it while holding a lock that others wait for.
bool Kx7::getSavedParameter(uint16_t id, uint16_t* value) {
  if (cachedValid(id)) {
    if (value != nullptr) *value = cachedParameter(id);
    return true;
  }
  return readParameter(id, value);
}

// Copies both tables under one lock so that values and flags match. values needs 2 *
// kSensorParameterCount bytes, with id 3 at bytes 6 and 7, and valid needs kSensorParameterCount;
// either may be null. The return value tells whether the sensor is configured, not how the copy
// went.
uint8_t Kx7::getParameterCache(uint8_t* values, uint8_t* valid) {
  std::lock_guard lock(m_infoLock);
  if (values != nullptr) {
    for (uint32_t id = 0; id < kSensorParameterCount; ++id) putU16(values + 2 * id, m_sensorInfo.parameters[id]);
  }
  if (valid != nullptr) std::memcpy(valid, m_sensorInfo.parameterValid, kSensorParameterCount);
  return m_configured.load() ? 1 : 0;
}

// Asks the sensor each time, since a cached value would not show calibration ending. A failed read
// also gives false.
bool Kx7::isCalibrating() {
  uint16_t value = 0;
  return readParameter(kParamCalibrating, &value) && value != 0;
}

// Tries twice before giving up; the 0 returned then is the chip number that chipTypeText words as
// lost communications.
uint16_t Kx7::getChipTypeFromSensor() {
  uint16_t chip = 0;
  if (readParameter(kParamChipType, &chip)) return chip;
  ZEL_TRACE(kSe, true, "First try to get chip type failed, retrying");
  if (readParameter(kParamChipType, &chip)) return chip;
  ZEL_TRACE(kSeErr, false, "Second try to get chip type failed, failing as sensorNoChip");
  return 0;
}

// ---- Texts ----

bool Kx7::getVersion(std::string* out) {
  SensorFrame frame = getVersionFrame();
  uint8_t reply[kGetVersionReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  if (n != kGetVersionReplyLength || replyStatus(reply) != kReplyOK) return false;
  if (out != nullptr) {
    const char* text = reinterpret_cast<const char*>(reply + kReplyDataOffset);
    // The sensor promises a terminating zero; the text is cut at the field's end regardless.
    *out = std::string(text, strnlen(text, kVersionTextSize));
  }
  return true;
}

int32_t Kx7::getConfiguration(uint16_t* out) {
  SensorFrame frame = getConfigurationFrame();
  // Zeroed because the words are copied out even after a failure: where nothing arrived the caller
  // sees zeros and must go by the return value.
  uint8_t reply[kConfigurationReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  // The whole reply goes to the caller in any case, as 19 little-endian words.
  if (out != nullptr)
    for (uint32_t i = 0; i < kConfigurationReplyLength / 2; ++i) out[i] = getU16(reply + 2 * i);
  return n == kConfigurationReplyLength && replyStatus(reply) == kReplyOK ? 1 : 0;
}

bool Kx7::getSensorConfig(std::string* out) {
  uint16_t words[kConfigurationReplyLength / 2] = {};
  if (getConfiguration(words) == 0) return false;
  // Offsets count bytes from the start of the reply, so word(10) is words[5].
  auto word = [&](uint32_t offset) { return words[offset / 2]; };
  const uint16_t flags = word(kConfigErrorFlagsOffset);
  std::string text;
  if (flags == 0) {
    text = "No errors detected";
  } else {
    if ((flags & kConfigIspChecksumError) != 0) text += "ISP checksum error";
    if ((flags & kConfigCalibrationError) != 0) {
      if ((flags & kConfigIspChecksumError) != 0) text += ", ";
      text += "calibration error";
    }
  }
  char buffer[128];
  // Thirteen words of up to four hex digits, twelve slashes, the space and the brackets come to at
  // most 67 characters, well inside the buffer.
  std::snprintf(buffer, sizeof buffer, " (%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x)", word(10), word(12), word(14),
                word(16), word(18), word(20), word(22), word(24), word(26), word(28), word(30), word(32),
                word(kConfigLastWordOffset));
  text += buffer;
  const uint16_t serial = word(kConfigSerialOffset);
  // A serial of 0xFFFF is left out of the text.
  if (serial < 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, ", serial #%d", static_cast<int>(serial));
    text += buffer;
  }
  // Sends a further command, or two if the first fails, so this method costs more than the
  // configuration read alone.
  text += chipTypeText(getChipTypeFromSensor());
  if (out != nullptr) *out = text;
  return true;
}

// ---- Rate data, memory, SPI, finger state ----

int32_t Kx7::getRawRateData(uint8_t* reply) {
  // Lets a caller ask for the status alone. A buffer passed in must hold kRateDataReplyMax bytes,
  // whatever the number of rate columns.
  uint8_t local[kRateDataReplyMax];
  if (reply == nullptr) reply = local;
  std::memset(reply + kReplyDataOffset, 0, kRateDataReplyMax - kReplyDataOffset);
  SensorFrame frame = getRateDataFrame();
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, kRateDataReplyMax);
  // The length varies with the sensor, so it is checked against a range: at least the rate columns
  // after the reply head, at most the buffer. The length tests come first so that the status is
  // read only from a reply that arrived.
  if (n >= getNumRateColumns() + kReplyDataOffset && n <= kRateDataReplyMax && replyStatus(reply) == kReplyOK)
    return 100;
  ZEL_TRACE(kSeErr, false, "kx7::getRawRateData failed, stat=%lu,  bytesRead=%lu, reply.status=%u",
            static_cast<unsigned long>(status), static_cast<unsigned long>(n),
            static_cast<unsigned>(n >= kReplyHeadSize ? replyStatus(reply) : 0));
  // 100 is this method's success value, so a refused reply with status 100 or 0 is turned into -1;
  // other codes pass unchanged.
  return status == 100 || status == 0 ? -1 : status;
}

// size only shapes the request: the expected reply length is fixed and 32 bits are taken from it
// in each case.
bool Kx7::peek(uint32_t address, uint32_t* value, uint8_t size) {
  SensorFrame frame = peekFrame(address, size);
  uint8_t reply[kPeekReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  if (n != kPeekReplyLength || replyStatus(reply) != kReplyOK) return false;
  if (value != nullptr) *value = getU32(reply + kReplyDataOffset);
  return true;
}

// True means that the sensor acknowledged the write; nothing is read back to compare.
bool Kx7::poke(uint32_t address, uint32_t value, uint8_t size) {
  SensorFrame frame = pokeFrame(address, value, size);
  uint8_t reply[kPokeReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  return n == kPokeReplyLength && replyStatus(reply) == kReplyOK;
}

bool Kx7::sensorSpiTrans(const void* out, void* in, int16_t length) {
  // Tested before the cast to uint16_t, where -1 would become 65535, and before the reply array
  // sized for kSpiTransMax is used. Length 0 is allowed and expects a bare reply head.
  if (length < 0 || static_cast<uint32_t>(length) > kSpiTransMax) {
    ZEL_TRACE(kSeErr, false, "kx7::sensorSpiTrans: length %d outside 0 to %u", static_cast<int>(length),
              static_cast<unsigned>(kSpiTransMax));
    return false;
  }
  const uint16_t n = static_cast<uint16_t>(length);
  SensorFrame frame = spiTransFrame(static_cast<const uint8_t*>(out), n);
  uint8_t reply[kSpiTransHead + kSpiTransMax] = {};
  int32_t status = -1;
  // As many bytes must come back as were sent, so the limit is the exact size expected and not the
  // size of the array.
  const uint32_t got = sendReceiveMessage(&status, frame.data(), frame.length, reply, kSpiTransHead + n);
  if (got != kSpiTransHead + n || replyStatus(reply) != kReplyOK) return false;
  if (in != nullptr && n > 0) std::memcpy(in, reply + kReplyDataOffset, n);
  return true;
}

// Hands on the state byte as it came; *state is untouched when the result is false.
bool Kx7::getFingerState(uint8_t* state) {
  SensorFrame frame = getFingerStateFrame();
  uint8_t reply[kFingerStateReplyLength] = {};
  int32_t status = -1;
  const uint32_t n = sendReceiveMessage(&status, frame.data(), frame.length, reply, sizeof reply);
  if (n != kFingerStateReplyLength || replyStatus(reply) != kReplyOK) return false;
  if (state != nullptr) *state = reply[kFingerStateOffset];
  return true;
}

// ---- Control codes ----

uint32_t Kx7::sendIOCTL(uint32_t code, int32_t* status) {
  UseScope use(*this);
  return m_handler.sendIOCTL(status, m_handler.getOpenUnitNumber(), code, getCommandTimeout());
}

// Returns the status, not the result of sendIOCTL. If the handler leaves the status alone, the
// initial -1 comes out as 0xFFFFFFFF.
uint32_t Kx7::sendIOCTL222404() {
  int32_t status = -1;
  sendIOCTL(0x222404, &status);
  return static_cast<uint32_t>(status);
}

uint32_t Kx7::sendIOCTL222400() {
  int32_t status = -1;
  sendIOCTL(0x222400, &status);
  return static_cast<uint32_t>(status);
}

}  // namespace zel
