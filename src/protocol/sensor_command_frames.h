// SPDX-License-Identifier: LGPL-2.1-or-later
// Sensor command frames: the byte frames the library sends inside a SendCommand request and the
// reply frames the sensor (here: the service's simulated unit) sends back. Both ends build and
// read them through these helpers, byte by byte: fields sit at unaligned offsets (Peek and Poke
// carry their 32-bit values at offsets 6 and 10), so no structure is ever laid over a frame.
//
// Command frame: tag (u32, 0) | code (u16, 4) | parameters (6...)
// Reply frame:   tag (u32, 0) | not read (u16, 4) | status (u16, 6) | data (8...)
// All values little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace zel::protocol {

enum SensorCommandCode : uint16_t {
  kCmdUnknown = 0,
  kCmdReset = 1,
  kCmdGetVersion = 2,
  kCmdGetPrint = 3,
  kCmdGetParam = 4,
  kCmdSetParam = 5,
  kCmdGetConfiguration = 6,
  kCmdDownloadPatch = 7,
  kCmdGetRateData = 8,
  kCmdIspRequest = 9,
  kCmdProgramFlash = 10,
  kCmdEraseFlash = 11,
  kCmdLedStates = 12,
  kCmdLedEvent = 13,
  kCmdAbortPrint = 14,
  kCmdSpare2 = 15,
  kCmdSpare3 = 16,
  kCmdSpare4 = 17,
  kCmdPeek = 18,
  kCmdPoke = 19,
  kCmdSpiTrans = 20,
  kCmdGPIO = 21,
  kCmdGetFingerState = 22,
};
inline constexpr uint32_t kSensorCommandCount = 23;

// The trace name of a command code; "BAD COMMAND" for 23 and above.
constexpr const char* sensorCommandName(uint32_t code) {
  constexpr const char* kNames[kSensorCommandCount] = {
      "Unknown",     "Reset",        "GetVersion", "GetPrint",       "GetParam",
      "SetParam",    "GetConfiguration", "DownloadPatch", "GetRateData", "IspRequest",
      "ProgramFlash", "EraseFlash",  "LedStates",  "LedEvent",       "AbortPrint",
      "Spare2",      "Spare3",       "Spare4",     "Peek",           "Poke",
      "sensorSpiTrans", "sensorGPIO", "sensorGetFingerState"};
  return code < kSensorCommandCount ? kNames[code] : "BAD COMMAND";
}

// ---- Byte access ----

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---- Layout ----

inline constexpr uint32_t kFrameTagOffset = 0;
inline constexpr uint32_t kFrameCodeOffset = 4;
inline constexpr uint32_t kFrameParamsOffset = 6;
inline constexpr uint32_t kFrameHeadSize = 6;
inline constexpr uint32_t kReplyStatusOffset = 6;
inline constexpr uint32_t kReplyDataOffset = 8;
inline constexpr uint32_t kReplyHeadSize = 8;
inline constexpr uint32_t kMaxFrameSize = 1024;  // one SendCommand payload

// Reply statuses the library tells apart.
inline constexpr uint16_t kReplyOK = 0;
inline constexpr uint16_t kReplySetParamWarning = 3;  // SetParam: value taken, with a warning
inline constexpr uint16_t kReplyUnknownCommand = 1;
inline constexpr uint16_t kReplyBadParameter = 2;

// Exact lengths of the commands the library sends and of their replies.
inline constexpr uint32_t kGetVersionCommandLength = 7;
inline constexpr uint32_t kGetVersionReplyLength = 48;
inline constexpr uint32_t kVersionTextSize = 40;
inline constexpr uint32_t kGetParamCommandLength = 8;
inline constexpr uint32_t kGetParamReplyLength = 10;
inline constexpr uint32_t kSetParamCommandLength = 10;
inline constexpr uint32_t kSetParamReplyLength = 10;
inline constexpr uint32_t kGetConfigurationCommandLength = 6;
inline constexpr uint32_t kConfigurationReplyLength = 38;
inline constexpr uint32_t kGetRateDataCommandLength = 6;
inline constexpr uint32_t kRateDataReplyMax = 36;
inline constexpr uint32_t kPeekCommandLength = 11;
inline constexpr uint32_t kPeekReplyLength = 12;
inline constexpr uint32_t kPokeCommandLength = 15;
inline constexpr uint32_t kPokeReplyLength = 8;
inline constexpr uint32_t kSpiTransMax = 261;
inline constexpr uint32_t kSpiTransHead = 8;  // frame head + the u16 length
inline constexpr uint32_t kGetFingerStateCommandLength = 6;
inline constexpr uint32_t kFingerStateReplyLength = 11;
inline constexpr uint32_t kFingerStateOffset = 10;

// GPIO: the command carries one mask byte per action (bytes 6 to 13, the line's mask where
// the action applies, else 0); reply byte 12 holds the input levels as line masks.
inline constexpr uint32_t kGPIOCommandLength = 14;
inline constexpr uint32_t kGPIOReplyLength = 13;
inline constexpr uint32_t kGPIOInputLevelsOffset = 12;
inline constexpr uint8_t kGPIOLine0Mask = 0x20;
inline constexpr uint8_t kGPIOLine1Mask = 0x80;
enum GPIOAction : uint32_t {
  kGPIOConfigureOutput = 6,
  kGPIOConfigureInput = 7,
  kGPIOSetHigh = 8,
  kGPIOSetLow = 9,
  kGPIOInputActive = 10,
  kGPIOInputInactive = 11,
  kGPIOOutputInitialHigh = 12,
  kGPIOOutputInitialLow = 13,
};

// Configuration record (GetConfiguration reply).
inline constexpr uint32_t kConfigErrorFlagsOffset = 8;
inline constexpr uint32_t kConfigWordsOffset = 10;   // twelve u16 words, 10..32
inline constexpr uint32_t kConfigWordCount = 12;
inline constexpr uint32_t kConfigSerialOffset = 34;  // 0xFFFF: none
inline constexpr uint32_t kConfigLastWordOffset = 36;
inline constexpr uint16_t kConfigIspChecksumError = 1u << 0;
inline constexpr uint16_t kConfigCalibrationError = 1u << 1;

// ---- Frames ----

// One frame and its length; the bytes past the length are zero.
struct SensorFrame {
  std::array<uint8_t, kMaxFrameSize> bytes{};
  uint32_t length = 0;

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  uint32_t tag() const { return getU32(bytes.data() + kFrameTagOffset); }
  uint16_t code() const { return getU16(bytes.data() + kFrameCodeOffset); }
  const uint8_t* params() const { return bytes.data() + kFrameParamsOffset; }
  // Parameter bytes present after the head.
  uint32_t paramLength() const { return length > kFrameHeadSize ? length - kFrameHeadSize : 0; }
};

// A command frame with tag 0, `code` and `paramLength` zero parameter bytes (capped at the
// frame size).
inline SensorFrame commandFrame(uint16_t code, uint32_t paramLength) {
  SensorFrame f;
  f.length = std::min(kFrameHeadSize + paramLength, kMaxFrameSize);
  putU16(f.bytes.data() + kFrameCodeOffset, code);
  return f;
}

inline SensorFrame getVersionFrame() { return commandFrame(kCmdGetVersion, 1); }
inline SensorFrame getParamFrame(uint16_t id) {
  SensorFrame f = commandFrame(kCmdGetParam, 2);
  putU16(f.data() + 6, id);
  return f;
}
inline SensorFrame setParamFrame(uint16_t id, uint16_t value) {
  SensorFrame f = commandFrame(kCmdSetParam, 4);
  putU16(f.data() + 6, id);
  putU16(f.data() + 8, value);
  return f;
}
inline SensorFrame getConfigurationFrame() { return commandFrame(kCmdGetConfiguration, 0); }
inline SensorFrame getRateDataFrame() { return commandFrame(kCmdGetRateData, 0); }
inline SensorFrame peekFrame(uint32_t address, uint8_t size) {
  SensorFrame f = commandFrame(kCmdPeek, 5);
  putU32(f.data() + 6, address);
  f.bytes[10] = size;
  return f;
}
inline SensorFrame pokeFrame(uint32_t address, uint32_t value, uint8_t size) {
  SensorFrame f = commandFrame(kCmdPoke, 9);
  putU32(f.data() + 6, address);
  putU32(f.data() + 10, value);
  f.bytes[14] = size;
  return f;
}
// `n` must be at most kSpiTransMax (callers check before building).
inline SensorFrame spiTransFrame(const uint8_t* out, uint16_t n) {
  SensorFrame f = commandFrame(kCmdSpiTrans, 2u + n);
  putU16(f.data() + 6, n);
  if (n > 0 && out != nullptr) std::memcpy(f.data() + 8, out, n);
  return f;
}
inline SensorFrame getFingerStateFrame() { return commandFrame(kCmdGetFingerState, 0); }
inline constexpr uint8_t gpioLineMask(uint32_t line) { return line == 0 ? kGPIOLine0Mask : kGPIOLine1Mask; }
// A GPIO command for `line` (0 or 1) with its mask in each of the action bytes given.
inline SensorFrame gpioFrame(uint32_t line, std::initializer_list<GPIOAction> actions) {
  SensorFrame f = commandFrame(kCmdGPIO, kGPIOCommandLength - kFrameHeadSize);
  for (GPIOAction a : actions) f.bytes[a] = gpioLineMask(line);
  return f;
}

// A reply frame of `length` bytes (at least the head) for a command's tag, with `status`.
inline SensorFrame replyFrame(uint32_t tag, uint16_t code, uint16_t status, uint32_t length) {
  SensorFrame f;
  f.length = std::clamp(length, kReplyHeadSize, kMaxFrameSize);
  putU32(f.data() + kFrameTagOffset, tag);
  putU16(f.data() + kFrameCodeOffset, code);
  putU16(f.data() + kReplyStatusOffset, status);
  return f;
}

inline uint32_t frameTag(const uint8_t* frame) { return getU32(frame + kFrameTagOffset); }
inline uint16_t frameCode(const uint8_t* frame) { return getU16(frame + kFrameCodeOffset); }
inline uint16_t replyStatus(const uint8_t* reply) { return getU16(reply + kReplyStatusOffset); }

}  // namespace zel::protocol
