// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/kx7_unit.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "protocol/sensor_command_frames.h"
#include "protocol/status_codes.h"
#include "image/sensor_data.h"
#include "image/varray.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/sensor_geometry.h"

namespace zel::service {
namespace {

using namespace protocol;

constexpr uint8_t kGpioLineMasks = kGPIOLine0Mask | kGPIOLine1Mask;
constexpr uint8_t kGpioMasks[2] = {kGPIOLine0Mask, kGPIOLine1Mask};
constexpr uint16_t kChipType = 2;            // "KB chip"
constexpr uint8_t kFingerStateOn = 2;
constexpr uint8_t kFingerStateOff = 0;
// The configuration's twelve words and the thirteenth: fixed figures of the simulated chip.
constexpr uint16_t kConfigWords[13] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};

// Idle lines of the flex construction: the image at its no-finger level (value -10, so the
// processor's darkness and finger bands read the tail as empty) with a little noise, or under
// a resting finger a ridge pattern; the other channels at their fixed readings.
void flexIdleLines(const sim::SensorGeometry& g, const std::vector<uint8_t>& powerUp, bool fingerOn, uint32_t lines,
                   uint8_t* out) {
  SensorData sd;
  const uint32_t columns = g.imageColumns();
  auto fill = [&](VArray& channel, uint32_t cols, auto value) {
    channel.Clear(true);
    channel.SetSize(lines, cols);
    VArrayBufferLock lock(channel);
    for (uint32_t r = 0; r < lines; ++r)
      for (uint32_t c = 0; c < cols; ++c) lock.at(r, c) = value(r, c);
  };
  fill(sd.ImageData(), columns, [&](uint32_t r, uint32_t c) {
    const float noise = static_cast<float>((r * 131 + c * 71) % 5) - 2.0f;
    const float skin = fingerOn ? std::round(60.0f * std::sin(6.2831853f * (static_cast<float>(c) + 0.1f * static_cast<float>(r)) / 9.0f)) : 0.0f;
    // At rest each column reads its power-up baseline (raw byte 6 + c).
    const float rest = 6 + c < powerUp.size() ? static_cast<float>(powerUp[6 + c]) - 128.0f : -10.0f;
    return rest + noise + skin;
  });
  fill(sd.S0S1Data(), g.calColumns(), [](uint32_t, uint32_t c) { return c == 0 ? -96.0f : 88.0f; });
  fill(sd.RateDataChannel(), g.rateColumns(), [](uint32_t, uint32_t) { return 0.0f; });
  fill(sd.TimeStampData(), 1, [](uint32_t r, uint32_t) { return static_cast<float>(((r * 125) / 4) % 65536 * 16); });
  fill(sd.ImageGainData(), 1, [](uint32_t, uint32_t) { return 56.0f; });
  fill(sd.RateGainData(), 1, [](uint32_t, uint32_t) { return 32.0f; });
  fill(sd.AdcOffsetData(), 1, [](uint32_t, uint32_t) { return 8.0f; });
  fill(sd.AntiSpoofData(), 5, [](uint32_t, uint32_t) { return 40.0f; });
  std::vector<uint8_t> stream;
  std::memset(out, 0, size_t{lines} * kBulkLineSize);
  if (sim::encodeCapture(sd, g, {}, &stream, nullptr, nullptr))
    std::memcpy(out, stream.data(), std::min(stream.size(), size_t{lines} * kBulkLineSize));
}

}  // namespace

Kx7Geometry defaultKx7Geometry() {
  Kx7Geometry g;
  auto set = [&g](uint32_t id, uint16_t value) {
    g.parameters[id] = value;
    g.valid[id] = 1;
  };
  // Channels where the IR rate processor's rebuilt line has them: S0/S1, 240 image channels,
  // 26 rate channels, the two gains, the ADC offset bytes.
  set(1, 500);  // time-stamp tick
  set(10, 2);
  set(11, 241);
  set(12, 242);
  set(13, 267);
  set(22, 32);  // mils between rate detectors
  set(26, 2);
  set(29, 269);
  set(30, 268);
  set(32, 0);
  set(33, 1);
  set(34, 0);
  set(35, 0);
  set(42, 500);  // calibration wait, ms
  set(46, kChipType);
  set(47, 270);
  set(48, 271);
  set(50, 3);
  set(51, 2);
  set(59, 0);
  set(60, 1);
  set(65, 0);
  set(74, 128);
  set(85, 8);
  return g;
}

Kx7Geometry flexKx7Geometry() {
  Kx7Geometry g = defaultKx7Geometry();
  g.flexTapeID = 8;
  g.flexVersion = 4;
  auto set = [&](uint32_t id, uint16_t value) {
    g.parameters[id] = value;
    g.valid[id] = 1;
  };
  set(11, 267);  // image channels 2 ... 267
  set(12, 285);  // rate channels 285 ... 287: present, never read
  set(13, 287);
  g.name = "Kelvarin KX7 flex Fingerprint Sensor (simulated)";
  g.description = "Simulated Kelvarin KX7 flex sensor";
  // The sensor the unit's swipes come from (the simulator's default sensor): the baselines its
  // spreads give, which its idle lines show at rest.
  g.baselines = sim::flexSensorBaselines(sim::flexSensorSpreads(sim::FlexSwipeDescription{}.seed));
  return g;
}

Kx7Unit::Kx7Unit(uint32_t unitNumber, Kx7Geometry geometry)
    : ServiceUnit(unitNumber), m_geometry(std::move(geometry)) {
  for (uint32_t i = 0; i < kMemorySize; ++i) m_memory[i] = static_cast<uint8_t>(i * 7 + 3);
  m_infoOverride.fill(-1);
}

sim::SensorGeometry Kx7Unit::geometry() const {
  std::lock_guard<std::mutex> lock(m_lock);
  sim::SensorGeometry g;
  g.flexTapeID = m_geometry.flexTapeID;
  static_assert(sizeof g.parameters == sizeof m_geometry.parameters && sizeof g.valid == sizeof m_geometry.valid);
  std::memcpy(g.parameters.data(), m_geometry.parameters.data(), sizeof g.parameters);
  std::memcpy(g.valid.data(), m_geometry.valid.data(), sizeof g.valid);
  return g;
}

int32_t Kx7Unit::open(uint8_t disableFlashUpdate, uint8_t openB) {
  return ServiceUnit::open(disableFlashUpdate, openB);
}

int32_t Kx7Unit::reset() {
  // The service takes the unit out and puts it back; it calibrates once it is back.
  calibrateFor(kReplugDelayMs + kResetCalibrationMs);
  close();
  return status::OK;
}

void Kx7Unit::calibrateFor(uint32_t ms) noexcept { m_calibratedAt.store(platform::tickCount64() + ms); }

void Kx7Unit::idleLines(bool fingerOn, uint32_t lines, uint8_t* out) {
  std::lock_guard lock(m_ringLock);
  std::vector<uint8_t>& ring = m_idleRing[fingerOn ? 1 : 0];
  if (ring.empty()) {
    ring.resize(size_t{kIdleRingLines} * kBulkLineSize);
    if (m_geometry.flexTapeID == kRavolteFlexTapeID)
      flexIdleLines(geometry(), m_geometry.baselines[0], fingerOn, kIdleRingLines, ring.data());
    else
      ServiceUnit::idleLines(fingerOn, kIdleRingLines, ring.data());
  }
  for (uint32_t i = 0; i < lines; ++i, ++m_idleServed) {
    uint8_t* line = out + size_t{i} * kBulkLineSize;
    std::memcpy(line, ring.data() + size_t{m_idleServed % kIdleRingLines} * kBulkLineSize, kBulkLineSize);
    // The sensor's stamp counter steps 31 or 32 a line (31.25 on average).
    putU16(line + 2, static_cast<uint16_t>((uint64_t{m_idleServed} * 125) / 4));
  }
}

bool Kx7Unit::calibrating() const noexcept { return platform::tickCount64() < m_calibratedAt.load(); }

uint16_t Kx7Unit::parameter(uint32_t id) const {
  if (id == 20) return calibrating() ? 1 : 0;
  return id < protocol::kSensorParameterCount ? m_geometry.parameters[id] : 0;
}

void Kx7Unit::sensorInfo(SensorInfoRecord* out) const {
  std::memset(out, 0, sizeof *out);
  std::lock_guard lock(m_lock);
  out->versionWords[0] = 3;
  out->versionWords[1] = 70;
  out->versionWords[2] = 1;
  out->versionWords[3] = 7;
  out->versionWords[4] = 2;
  out->FlexTapeID = m_geometry.flexTapeID;
  out->flexVersion = m_geometry.flexVersion;
  out->sensorInfoWord = 2;
  for (uint32_t id = 0; id < protocol::kSensorParameterCount; ++id) {
    out->parameters[id] = m_infoOverride[id] >= 0 ? static_cast<uint16_t>(m_infoOverride[id]) : m_geometry.parameters[id];
    out->parameterValid[id] = m_infoOverride[id] >= 0 ? 1 : m_geometry.valid[id];
  }
  std::snprintf(out->description, sizeof out->description, "%s, unit %u", m_geometry.description.c_str(),
                static_cast<unsigned>(unitNumber()));
  std::snprintf(out->name, sizeof out->name, "%s", m_geometry.name.c_str());
  out->versionByteA = 1;
  out->versionFlag = 0;
  out->versionByteB = 5;
  out->flashInfo = 0x14;
}

void Kx7Unit::setInfoParameter(uint32_t id, int32_t value) {
  if (id >= protocol::kSensorParameterCount) return;
  std::lock_guard lock(m_lock);
  m_infoOverride[id] = value < 0 ? -1 : std::min<int32_t>(value, 0xFFFF);
}

bool Kx7Unit::sensorInfoAvailable() { return !m_dropSensorInfo.exchange(false); }

void Kx7Unit::baselines(SensorBaselines* out) const {
  std::memset(out, 0, sizeof *out);
  out->present = 1;
  if (!m_geometry.baselines[0].empty()) {
    uint8_t* rows[4] = {out->powerUp, out->driveOff, out->altPowerUp, out->altDriveOff};
    for (size_t i = 0; i < 4; ++i)
      std::memcpy(rows[i], m_geometry.baselines[i].data(), std::min<size_t>(kBaselineColumns, m_geometry.baselines[i].size()));
    return;
  }
  for (uint32_t c = 0; c < kBaselineColumns; ++c) {
    out->powerUp[c] = static_cast<uint8_t>(20 + c % 7);
    out->driveOff[c] = static_cast<uint8_t>(30 + c % 5);
    out->altPowerUp[c] = static_cast<uint8_t>(40 + c % 3);
    out->altDriveOff[c] = static_cast<uint8_t>(50 + c % 11);
  }
}

uint8_t Kx7Unit::rateByte(uint32_t column, bool finger) const {
  // Sensor bytes (value + 128): no skin about 20, skin about 180. The first detector reads
  // off the others either way (higher on an empty sensor, lower under skin), so that the edge
  // is found at its start when nothing lies on the sensor and past its end when a finger
  // covers every detector.
  if (finger) return static_cast<uint8_t>(column == 0 ? 150 : 180 + column % 3);
  return static_cast<uint8_t>(column == 0 ? 50 : 20 + column % 2);
}

void Kx7Unit::setInputLevel(uint32_t line, bool high) {
  if (line > 1) return;
  std::lock_guard lock(m_lock);
  m_gpioInputs = static_cast<uint8_t>(high ? m_gpioInputs | kGpioMasks[line] : m_gpioInputs & ~kGpioMasks[line]);
}

std::vector<Kx7Unit::OutputChange> Kx7Unit::outputChanges() const {
  std::lock_guard lock(m_lock);
  return m_outputChanges;
}

std::string Kx7Unit::gpioReport() const {
  std::lock_guard lock(m_lock);
  std::string text = "lines";
  for (uint32_t line = 0; line < 2; ++line) {
    const bool out = (m_gpioDirection & kGpioMasks[line]) != 0;
    const uint8_t levels = out ? m_gpioOutputs : m_gpioInputs;
    // Appended piece by piece: GCC 12 takes the chained temporaries for overlapping copies.
    text += ' ';
    text += std::to_string(line);
    text += out ? ":out:" : ":in:";
    text += (levels & kGpioMasks[line]) ? '1' : '0';
  }
  text += " changes";
  for (const OutputChange& c : m_outputChanges) {
    text += ' ';
    text += std::to_string(c.timeMs);
    text += ':';
    text += std::to_string(c.line);
    text += ':';
    text += std::to_string(c.level);
  }
  return text;
}

void Kx7Unit::ioctl(ServiceRequest& request) {
  if (m_silent.load()) {
    request.out.status = status::failed;
    return;
  }
  // The control codes the library sends carry no data back; a code the unit does not know is
  // refused.
  uint32_t code = 0;
  if (request.in.lengthIn >= 4) code = getU32(request.in.payload);
  request.out.status = code == 0x222404 || code == 0x222400 ? status::OK : status::invalidParameter;
}

void Kx7Unit::command(ServiceRequest& request) {
  if (m_silent.load()) {
    request.out.status = status::failed;
    return;
  }
  answer(request);
}

void Kx7Unit::answer(ServiceRequest& request) {
  const CommandBlock& in = request.in;
  CommandBlock& out = request.out;
  const uint32_t length = std::min(in.lengthIn, kPayloadSize);
  out.status = status::OK;
  if (length < kFrameHeadSize) {
    // Not a frame at all: nothing to answer to.
    out.status = status::invalidParameter;
    return;
  }
  const uint8_t* cmd = in.payload;
  const uint16_t code = frameCode(cmd);
  const uint32_t tag = m_nextTag.fetch_add(1);
  const uint8_t* params = cmd + kFrameParamsOffset;
  const uint32_t paramLength = length - kFrameHeadSize;

  SensorFrame reply = replyFrame(tag, code, kReplyOK, kReplyHeadSize);
  uint8_t* r = reply.data();
  auto badLength = [&] { reply = replyFrame(tag, code, kReplyBadParameter, kReplyHeadSize); };
  {
    std::lock_guard lock(m_lock);
    switch (code) {
      case kCmdGetVersion:
        reply.length = kGetVersionReplyLength;
        std::snprintf(reinterpret_cast<char*>(r + kReplyDataOffset), kVersionTextSize, "%s", kVersionText);
        break;
      case kCmdGetParam: {
        if (paramLength < 2) {
          badLength();
          break;
        }
        const uint16_t id = getU16(params);
        reply.length = kGetParamReplyLength;
        if (id >= protocol::kSensorParameterCount) {
          putU16(r + kReplyStatusOffset, kReplyBadParameter);
          break;
        }
        putU16(r + kReplyDataOffset, parameter(id));
        break;
      }
      case kCmdSetParam: {
        if (paramLength < 4) {
          badLength();
          break;
        }
        const uint16_t id = getU16(params);
        const uint16_t value = getU16(params + 2);
        reply.length = kSetParamReplyLength;
        if (id >= protocol::kSensorParameterCount || id == 20 || (id == 85 && m_refuseSetParam85.load())) {
          putU16(r + kReplyStatusOffset, kReplyBadParameter);
          break;
        }
        m_geometry.parameters[id] = value;
        m_geometry.valid[id] = 1;
        break;
      }
      case kCmdGetConfiguration: {
        reply.length = kConfigurationReplyLength;
        putU16(r + kConfigErrorFlagsOffset, 0);
        for (uint32_t i = 0; i < kConfigWordCount; ++i) putU16(r + kConfigWordsOffset + 2 * i, kConfigWords[i]);
        putU16(r + kConfigSerialOffset, kSerialNumber);
        putU16(r + kConfigLastWordOffset, kConfigWords[12]);
        break;
      }
      case kCmdGetRateData: {
        const uint32_t first = m_geometry.parameters[12], last = m_geometry.parameters[13];
        const uint32_t columns = last >= first ? std::min(last - first + 1, kRateDataReplyMax - kReplyDataOffset) : 0;
        reply.length = kReplyDataOffset + columns;
        const bool finger = m_finger.load();
        for (uint32_t c = 0; c < columns; ++c) r[kReplyDataOffset + c] = rateByte(c, finger);
        break;
      }
      case kCmdPeek: {
        if (paramLength < 5) {
          badLength();
          break;
        }
        const uint32_t address = getU32(params);
        const uint8_t size = params[4];
        reply.length = kPeekReplyLength;
        if ((size != 1 && size != 2 && size != 4) || address > kMemorySize - size) {
          putU16(r + kReplyStatusOffset, kReplyBadParameter);
          break;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(m_memory[address + i]) << (8 * i);
        putU32(r + kReplyDataOffset, value);
        break;
      }
      case kCmdPoke: {
        if (paramLength < 9) {
          badLength();
          break;
        }
        const uint32_t address = getU32(params);
        const uint32_t value = getU32(params + 4);
        const uint8_t size = params[8];
        reply.length = kPokeReplyLength;
        if ((size != 1 && size != 2 && size != 4) || address > kMemorySize - size) {
          putU16(r + kReplyStatusOffset, kReplyBadParameter);
          break;
        }
        for (uint32_t i = 0; i < size; ++i) m_memory[address + i] = static_cast<uint8_t>(value >> (8 * i));
        break;
      }
      case kCmdSpiTrans: {
        const uint16_t n = paramLength >= 2 ? getU16(params) : 0;
        if (paramLength < 2 || n > kSpiTransMax || paramLength < 2u + n) {
          badLength();
          break;
        }
        // The simulated bus echoes what it is sent.
        reply.length = kSpiTransHead + n;
        if (n > 0) std::memcpy(r + kReplyDataOffset, params + 2, n);
        break;
      }
      case kCmdGPIO: {
        reply.length = kGPIOReplyLength;
        if (m_failGPIO.load()) {
          putU16(r + kReplyStatusOffset, kReplyBadParameter);
          break;
        }
        // Bytes 6..13 of the command: configure output / input, set high / low, input active
        // flag, output initial value, each as the line's mask.
        uint8_t b[8] = {};
        std::memcpy(b, params, std::min<uint32_t>(paramLength, 8));
        const uint8_t before = m_gpioOutputs & m_gpioDirection;
        m_gpioDirection = static_cast<uint8_t>((m_gpioDirection | b[0]) & ~b[1] & kGpioLineMasks);
        m_gpioOutputs = static_cast<uint8_t>((m_gpioOutputs | b[2] | b[6]) & ~(b[3] | b[7]) & kGpioLineMasks);
        const uint8_t after = m_gpioOutputs & m_gpioDirection;
        const uint64_t now = platform::tickCount64();
        for (uint32_t line = 0; line < 2; ++line)
          if (((before ^ after) & kGpioMasks[line]) != 0)
            m_outputChanges.push_back({now, line, static_cast<uint8_t>((after & kGpioMasks[line]) != 0)});
        r[kGPIOInputLevelsOffset] = static_cast<uint8_t>(after | (m_gpioInputs & ~m_gpioDirection & kGpioLineMasks));
        break;
      }
      case kCmdGetFingerState:
        reply.length = kFingerStateReplyLength;
        r[kFingerStateOffset] = m_finger.load() ? kFingerStateOn : kFingerStateOff;
        break;
      default:
        putU16(r + kReplyStatusOffset, kReplyUnknownCommand);
        break;
    }
  }

  // The command goes back with the unit's tag in it; the reply carries the same tag.
  std::memcpy(out.payload, cmd, length);
  putU32(out.payload + kFrameTagOffset, tag);
  out.lengthIn = length;
  const uint32_t n = std::min(reply.length, kReplyPayloadSize);
  std::memcpy(out.rPayload, reply.data(), n);
  out.lengthOut = n;
}

}  // namespace zel::service
