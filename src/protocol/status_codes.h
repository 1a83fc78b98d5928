// SPDX-License-Identifier: LGPL-2.1-or-later
// Status codes the library and zelFPService exchange and return. The numbers are the public
// ZELQUARNE_SENSOR_... values (the exports return them unchanged, and src/api checks that each
// one agrees); the names drop the prefix, so code below the exports needs no public header.
#pragma once

#include <cstdint>

namespace zel::status {

inline constexpr int32_t signatureFailed = -5;       // Signature verification has failed
inline constexpr int32_t notInitialized = -4;        // zelInitialize has not been called
inline constexpr int32_t notImplemented = -3;        // no implementation
inline constexpr int32_t invalidParameter = -2;      // invalid parameter
inline constexpr int32_t failed = -1;                // the function failed
inline constexpr int32_t success = 0;                // succeeded
inline constexpr int32_t OK = 100;                   // succeeded
inline constexpr int32_t yes = 101;                  // answers yes
inline constexpr int32_t no = 102;                   // answers no
inline constexpr int32_t printReady = 103;           // a fingerprint has been acquired
inline constexpr int32_t printPending = 104;         // still acquiring
inline constexpr int32_t printError = 105;           // error while acquiring
inline constexpr int32_t printErrorTimeout = 106;    // timed out waiting for a swipe
inline constexpr int32_t printErrorBusy = 107;       // already busy acquiring
inline constexpr int32_t printErrorHardware = 108;   // hardware failed while acquiring
inline constexpr int32_t printErrorMemory = 109;     // no memory for the print
inline constexpr int32_t sensorNotReady = 110;       // hardware not ready
inline constexpr int32_t configFileNotFound = 111;   // configuration file not found
inline constexpr int32_t configFileCorrupt = 112;    // configuration file corrupted
inline constexpr int32_t unknownSensorType = 113;    // sensor type not known
inline constexpr int32_t noSensor = 114;             // no sensor attached
inline constexpr int32_t configFileTooOld = 115;     // configuration file too old
inline constexpr int32_t printErrorSensorDeleted = 116;// sensor removed during the call
inline constexpr int32_t versionReadFailed = 117;    // version could not be read
inline constexpr int32_t ispModeFailed = 118;        // could not enter ISP mode
inline constexpr int32_t flashEraseFailed = 119;     // flash erase failed
inline constexpr int32_t flashWriteFailed = 120;     // flash write failed
inline constexpr int32_t flashEndFailed = 121;       // flash end failed
inline constexpr int32_t ispResetFailed = 122;       // ISP reset failed
inline constexpr int32_t markBootableFailed = 123;   // mark bootable failed
inline constexpr int32_t pokeFailed = 124;           // POKE failed
inline constexpr int32_t notAcquiring = 125;         // only valid during acquisition
inline constexpr int32_t sensorDisconnected = 126;   // disconnected during the call
inline constexpr int32_t featureDisabled = 127;      // feature disabled
inline constexpr int32_t hardwareNotSupported = 128; // hardware no longer supported
inline constexpr int32_t sequenceMismatch = 129;     // reply sequence number mismatch
inline constexpr int32_t mutexFailed = 130;          // failed to acquire a mutex
inline constexpr int32_t bulkReadNegativeLength = 131;// bulk read length below 0
inline constexpr int32_t sensorInvalidCommand = 132; // sensor: invalid command
inline constexpr int32_t sensorTooLittleData = 133;  // sensor: too little data
inline constexpr int32_t sensorInvalidParameter = 134;// sensor: invalid parameter
inline constexpr int32_t sensorInvalidValue = 135;   // sensor: invalid value
inline constexpr int32_t sensorUnknownReply = 136;   // sensor: unknown reply status
inline constexpr int32_t noSensorsInGroup = 137;     // no sensors in the group
inline constexpr int32_t suspended = 138;            // the computer was suspended
inline constexpr int32_t operationCancelled = 139;   // the operation was cancelled
inline constexpr int32_t serviceStopped = 140;       // zelFPService appears to have stopped

}  // namespace zel::status
