// SPDX-License-Identifier: LGPL-2.1-or-later
// Records and names shared by the library and zelFPService. Both sides include this one header,
// so a layout change cannot reach only one of them; every offset the peer relies on is pinned
// by a static_assert. All fields are little-endian fixed-width integers: no pointer, no local
// handle and no `long` ever crosses the process boundary.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace zel::protocol {

static_assert(std::endian::native == std::endian::little,
              "the shared records are little-endian and copied as raw bytes");

// ---- Named objects ---------------------------------------------------------------------------

// Command channel (one per machine).
inline constexpr const char kSendCommandEventName[] = "Global\\KelvarinSendCommandEvent";
inline constexpr const char kReceiveReplyEventName[] = "Global\\KelvarinReceiveReplyEvent";
inline constexpr const char kCommandReplyBlockName[] = "Global\\KelvarinCommandReply";
inline constexpr const char kServiceMutexPrefix[] = "zelFPServiceHandler";
inline constexpr const char kServiceMutexName[] = "serviceMutex";

// Bulk-read channel (one per unit; printf formats with the unit number).
inline constexpr const char kBulkReadEventFormat[] = "Global\\KelvarinBulkReadEvent_%lu";
inline constexpr const char kBulkReadAvailableEventFormat[] =
    "Global\\KelvarinBulkReadAvailableEvent_%lu";
inline constexpr const char kBulkReadMailboxFormat[] = "Global\\KelvarinBulkReadMailbox_%lu";

// Suspend/resume readiness.
inline constexpr const char kInitSegmentPrefix[] = "Kelvarin_init_seg";
inline constexpr const char kSuspendResumeMutexName[] = "SuspendResumeMutex";
inline constexpr const char kEventNotifierLockName[] = "EventNotifierLock";
inline constexpr const char kSuspendResumeCountName[] = "KelvarinSuspendResumeCount";
inline constexpr const char kInSuspendCountName[] = "KelvarinInSuspendCount";
inline constexpr const char kServiceShutdownName[] = "KelvarinServiceShutdown";
inline constexpr const char kSequenceNumberName[] = "zelFPServiceHandler_sequenceNumberIn";

// Navigation mailbox and TTA events.
inline constexpr const char kNavMailboxName[] = "zelFPService_NAVMailBox";
inline constexpr const char kTTAListenerEventPrefix[] = "Global\\KelvarinTTAListenerEvent";

// Notification events are named by the service; the library accepts only this prefix followed by
// [A-Za-z0-9_.-] (a name from a reply must never steer the library to another object or path).
inline constexpr const char kGlobalPrefix[] = "Global\\";

// ---- Sizes -----------------------------------------------------------------------------------

inline constexpr uint32_t kMaxUnits = 8;  // map slots; unit n always sits in slot n
inline constexpr uint32_t kCommandHeadSize = 56;
inline constexpr uint32_t kPayloadSize = 1024;
inline constexpr uint32_t kReplyPayloadSize = 9840;
inline constexpr uint32_t kCommandBlockSize = 10920;
inline constexpr uint32_t kBulkHeaderSize = 76;
inline constexpr uint32_t kBulkDataMax = 2920000;
inline constexpr uint32_t kBulkMailboxSize = kBulkHeaderSize + kBulkDataMax;  // 2920076
inline constexpr uint32_t kBulkLineSize = 292;  // one raw scan line of the bulk data
inline constexpr uint32_t kNavMailboxSize = 16320;
inline constexpr uint32_t kEmptyUnit = 0xFFFFFFFFu;

// ---- Request types ---------------------------------------------------------------------------

enum RequestType : uint32_t {
  kSendCommand = 0,
  kSendIOCTL = 1,
  kEnumerateUnits = 2,
  kCheckUnit = 3,
  kOpenUnit = 4,
  kCloseUnit = 5,
  kResetUnit = 6,
  kBulkReadAbort = 7,
  kGetSensorInfo = 8,
  kAddNotificationClient = 9,
  kRemoveNotificationClient = 10,
  kGetSensorMap = 12,
  kAddTTAListener = 13,
  kRmvTTAListener = 14,
  kGetSensorBaselines = 15,
  kSetMouseEmulationSettings = 16,
  kGetMouseEmulationSettings = 17,
  kBulkReadOK = 18,
};
inline constexpr uint32_t kRequestTypeCount = 19;  // dispatch table size (codes 0..18)

// The trace name of a request code; "Unknown" for 11 and every code above 14.
constexpr const char* requestTypeName(uint32_t type) {
  constexpr const char* kNames[] = {"SendCommand",  "SendIOCTL",
                                    "EnumerateUnits", "CheckUnit",
                                    "OpenUnit",     "CloseUnit",
                                    "ResetUnit",    "BulkReadAbort",
                                    "GetSensorInfo", "AddNotificationClient",
                                    "RemoveNotificationClient", "Unknown",
                                    "GetSensorMap", "AddTTAListener",
                                    "RmvTTAListener"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Unknown";
}

// ---- Command block ---------------------------------------------------------------------------

struct CommandBlock {
  uint32_t unitNumber;         // unit addressed; EnumerateUnits: number of units out
  uint32_t requestType;        // RequestType; echoed by the service
  uint32_t timeoutMs;          // time the service may spend, ms
  int32_t status;              // service's status; the library puts -1
  uint32_t lengthIn;           // payload bytes at 56 (at most 1024)
  uint32_t lengthOut;          // reply bytes wanted, then delivered at 1080
  uint32_t ticksIn;            // monotonic ms (cut to 32 bits) when written
  uint32_t ticksOut;           // service's tick count at reply
  int32_t sequenceNumberIn;    // machine-wide request number
  int32_t sequenceNumberOut;   // library -1; the service echoes sequenceNumberIn
  uint32_t processID;          // requesting process; echoed
  uint32_t threadID;           // requesting thread (kernel thread id); echoed
  uint32_t reserved48;         // 0
  uint32_t readToken;          // BulkReadAbort: the read token; otherwise 0
  uint8_t payload[kPayloadSize];
  uint8_t rPayload[kReplyPayloadSize];
};

static_assert(offsetof(CommandBlock, unitNumber) == 0);
static_assert(offsetof(CommandBlock, requestType) == 4);
static_assert(offsetof(CommandBlock, timeoutMs) == 8);
static_assert(offsetof(CommandBlock, status) == 12);
static_assert(offsetof(CommandBlock, lengthIn) == 16);
static_assert(offsetof(CommandBlock, lengthOut) == 20);
static_assert(offsetof(CommandBlock, ticksIn) == 24);
static_assert(offsetof(CommandBlock, ticksOut) == 28);
static_assert(offsetof(CommandBlock, sequenceNumberIn) == 32);
static_assert(offsetof(CommandBlock, sequenceNumberOut) == 36);
static_assert(offsetof(CommandBlock, processID) == 40);
static_assert(offsetof(CommandBlock, threadID) == 44);
static_assert(offsetof(CommandBlock, reserved48) == 48);
static_assert(offsetof(CommandBlock, readToken) == 52);
static_assert(offsetof(CommandBlock, payload) == kCommandHeadSize);
static_assert(offsetof(CommandBlock, rPayload) == 1080);
static_assert(sizeof(CommandBlock) == kCommandBlockSize);

// The first 56 bytes of the block on their own (the part both sides rewrite on every exchange).
struct CommandHead {
  uint32_t unitNumber, requestType, timeoutMs;
  int32_t status;
  uint32_t lengthIn, lengthOut, ticksIn, ticksOut;
  int32_t sequenceNumberIn, sequenceNumberOut;
  uint32_t processID, threadID, reserved48, readToken;
};
static_assert(sizeof(CommandHead) == kCommandHeadSize);
static_assert(offsetof(CommandHead, status) == offsetof(CommandBlock, status));
static_assert(offsetof(CommandHead, sequenceNumberOut) == offsetof(CommandBlock, sequenceNumberOut));
static_assert(offsetof(CommandHead, readToken) == offsetof(CommandBlock, readToken));

// ---- Reply records ---------------------------------------------------------------------------

struct SensorMapEntry {
  uint32_t unitNumber;         // kEmptyUnit for an empty slot
  uint8_t serviceData[1224];   // the service's; the library does not read it
};
static_assert(offsetof(SensorMapEntry, serviceData) == 4);
static_assert(sizeof(SensorMapEntry) == 1228);

struct SensorMap {
  uint32_t unitCount;            // number of usable entries
  uint32_t suspendCounter;
  uint32_t resumeCounter;
  uint32_t sensorUpdateCounter;  // raised on every insertion and removal
  SensorMapEntry entries[kMaxUnits];
};
static_assert(offsetof(SensorMap, unitCount) == 0);
static_assert(offsetof(SensorMap, suspendCounter) == 4);
static_assert(offsetof(SensorMap, resumeCounter) == 8);
static_assert(offsetof(SensorMap, sensorUpdateCounter) == 12);
static_assert(offsetof(SensorMap, entries) == 16);
static_assert(sizeof(SensorMap) == kReplyPayloadSize);

inline constexpr uint32_t kEventNameSize = 256;

struct NotificationParams {      // "arParams"
  uint64_t opaqueHandle;         // the service's registration token
  char eventName[kEventNameSize];  // event the service sets on every change
};
static_assert(offsetof(NotificationParams, opaqueHandle) == 0);
static_assert(offsetof(NotificationParams, eventName) == 8);
static_assert(sizeof(NotificationParams) == 264);

struct MouseEmulationSettings {
  uint16_t supported;
  uint16_t emulating;
  uint32_t tapInterval;
  uint32_t doubleClickInterval;
  uint32_t autoRepeatRate;
  uint32_t serviceWords[3];      // kept by the service
};
static_assert(offsetof(MouseEmulationSettings, supported) == 0);
static_assert(offsetof(MouseEmulationSettings, emulating) == 2);
static_assert(offsetof(MouseEmulationSettings, tapInterval) == 4);
static_assert(offsetof(MouseEmulationSettings, doubleClickInterval) == 8);
static_assert(offsetof(MouseEmulationSettings, autoRepeatRate) == 12);
static_assert(offsetof(MouseEmulationSettings, serviceWords) == 16);
static_assert(sizeof(MouseEmulationSettings) == 28);

inline constexpr uint32_t kSensorParameterCount = 122;
inline constexpr uint32_t kSensorTextSize = 256;

struct SensorInfoRecord {
  uint16_t versionWords[5];       // 0..8
  uint16_t FlexTapeID;            // 10: construction code
  uint16_t flexVersion;           // 12
  uint16_t sensorInfoWord;        // 14
  uint16_t parameters[kSensorParameterCount];  // 16: index = parameter id
  uint8_t parameterValid[kSensorParameterCount];  // 260
  uint8_t reserved382[30];        // 382
  char description[kSensorTextSize];  // 412: zero-terminated (by promise only)
  char name[kSensorTextSize];     // 668: zero-terminated (by promise only)
  uint8_t versionByteA;           // 924
  uint8_t versionFlag;            // 925
  uint8_t versionByteB;           // 926
  uint8_t flashInfo;              // 927
  uint8_t reserved928[292];       // 928
};
static_assert(offsetof(SensorInfoRecord, FlexTapeID) == 10);
static_assert(offsetof(SensorInfoRecord, flexVersion) == 12);
static_assert(offsetof(SensorInfoRecord, sensorInfoWord) == 14);
static_assert(offsetof(SensorInfoRecord, parameters) == 16);
static_assert(offsetof(SensorInfoRecord, parameterValid) == 260);
static_assert(offsetof(SensorInfoRecord, reserved382) == 382);
static_assert(offsetof(SensorInfoRecord, description) == 412);
static_assert(offsetof(SensorInfoRecord, name) == 668);
static_assert(offsetof(SensorInfoRecord, versionByteA) == 924);
static_assert(offsetof(SensorInfoRecord, versionFlag) == 925);
static_assert(offsetof(SensorInfoRecord, versionByteB) == 926);
static_assert(offsetof(SensorInfoRecord, flashInfo) == 927);
static_assert(offsetof(SensorInfoRecord, reserved928) == 928);
static_assert(sizeof(SensorInfoRecord) == 1220);

inline constexpr uint32_t kBaselineColumns = 292;

struct SensorBaselines {
  uint32_t present;               // 1 when the service holds baselines for the unit
  uint8_t powerUp[kBaselineColumns];
  uint8_t driveOff[kBaselineColumns];
  uint8_t altPowerUp[kBaselineColumns];
  uint8_t altDriveOff[kBaselineColumns];
};
static_assert(offsetof(SensorBaselines, powerUp) == 4);
static_assert(offsetof(SensorBaselines, driveOff) == 296);
static_assert(offsetof(SensorBaselines, altPowerUp) == 588);
static_assert(offsetof(SensorBaselines, altDriveOff) == 880);
static_assert(sizeof(SensorBaselines) == 1172);

// ---- Bulk-read mailbox header ------------------------------------------------------------------

// Request kinds (`kind`).
inline constexpr uint32_t kBulkStartRead = 0;
inline constexpr uint32_t kBulkCollectRead = 1;

struct BulkReadHeader {
  uint32_t unitNumber;       // 0
  uint32_t kind;             // 4: 0 start a read, 1 collect a running read
  uint32_t bufferLength;     // 8
  uint32_t timeoutMs;        // 12: 0 = no limit
  int32_t status;            // 16
  uint32_t reserved20;       // 20
  uint32_t bytesRead;        // 24
  uint8_t returnImmediately; // 28
  uint8_t reserved29;        // 29
  uint16_t encryptionValue;  // 30
  uint32_t scanArgA;         // 32
  uint32_t maxScanLines;     // 36
  uint32_t wait;             // 40
  uint32_t scanArgC;         // 44
  uint32_t reserved48;       // 48
  uint32_t scanArgD;         // 52
  uint32_t scanArgB;         // 56
  uint8_t testPattern;       // 60
  uint8_t reserved61[3];     // 61
  uint32_t readToken;        // 64
  uint32_t processID;        // 68
  uint32_t threadID;         // 72
};
static_assert(offsetof(BulkReadHeader, kind) == 4);
static_assert(offsetof(BulkReadHeader, bufferLength) == 8);
static_assert(offsetof(BulkReadHeader, timeoutMs) == 12);
static_assert(offsetof(BulkReadHeader, status) == 16);
static_assert(offsetof(BulkReadHeader, bytesRead) == 24);
static_assert(offsetof(BulkReadHeader, returnImmediately) == 28);
static_assert(offsetof(BulkReadHeader, encryptionValue) == 30);
static_assert(offsetof(BulkReadHeader, scanArgA) == 32);
static_assert(offsetof(BulkReadHeader, maxScanLines) == 36);
static_assert(offsetof(BulkReadHeader, wait) == 40);
static_assert(offsetof(BulkReadHeader, scanArgC) == 44);
static_assert(offsetof(BulkReadHeader, scanArgD) == 52);
static_assert(offsetof(BulkReadHeader, scanArgB) == 56);
static_assert(offsetof(BulkReadHeader, testPattern) == 60);
static_assert(offsetof(BulkReadHeader, readToken) == 64);
static_assert(offsetof(BulkReadHeader, processID) == 68);
static_assert(offsetof(BulkReadHeader, threadID) == 72);
static_assert(sizeof(BulkReadHeader) == kBulkHeaderSize);

// ---- Navigation mailbox ------------------------------------------------------------------------

struct NavEvent {
  uint16_t type;
  int16_t delta;
  uint32_t timestamp;
};
static_assert(offsetof(NavEvent, delta) == 2);
static_assert(offsetof(NavEvent, timestamp) == 4);
static_assert(sizeof(NavEvent) == 8);

struct NAVReport {
  uint32_t unused;
  uint32_t kind;
  NavEvent events[96];
};
static_assert(offsetof(NAVReport, kind) == 4);
static_assert(offsetof(NAVReport, events) == 8);
static_assert(sizeof(NAVReport) == 776);

inline constexpr uint32_t kNavQueueCapacity = 21;

struct NavReportQueue {
  uint32_t writeIndex;
  uint32_t readIndex;
  uint32_t count;
  uint32_t bufferSize;   // 16296
  uint32_t itemSize;     // 776
  uint32_t capacity;     // 21
  NAVReport slots[kNavQueueCapacity];
};
static_assert(offsetof(NavReportQueue, readIndex) == 4);
static_assert(offsetof(NavReportQueue, count) == 8);
static_assert(offsetof(NavReportQueue, bufferSize) == 12);
static_assert(offsetof(NavReportQueue, itemSize) == 16);
static_assert(offsetof(NavReportQueue, capacity) == 20);
static_assert(offsetof(NavReportQueue, slots) == 24);
static_assert(sizeof(NavReportQueue) == kNavMailboxSize);

}  // namespace zel::protocol
