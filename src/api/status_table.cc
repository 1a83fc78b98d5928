// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/status_table.h"

#include "protocol/status_codes.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Maps status codes to their names, string ids and messages, and ties the internal codes to the
// public ones. Lookups scan this constant table from the top, by code or by string id, and a code
// that is not in it gets the separate kUnknown entry. Order, uniqueness and size are checked while
// compiling, so no set-up call is needed and the lookups share no changing state. A new code needs
// a row at its place in code order, a higher count in the size check and a matching assertion at
// the end.
constexpr StatusEntry kTable[] = {
    {ZELQUARNE_SENSOR_signatureFailed, "ZELQUARNE_SENSOR_signatureFailed", 73,
     "Signature verification has failed"},
    {ZELQUARNE_SENSOR_notInitialized, "ZELQUARNE_SENSOR_notInitialized", 72,
     "zelInitialize has not been called before this call"},
    {ZELQUARNE_SENSOR_notImplemented, "ZELQUARNE_SENSOR_notImplemented", 29,
     "The function or feature selected has no implementation"},
    {ZELQUARNE_SENSOR_invalidParameter, "ZELQUARNE_SENSOR_invalidParameter", 28,
     "The function was passed an invalid parameter"},
    {ZELQUARNE_SENSOR_failed, "ZELQUARNE_SENSOR_failed", 27, "The function failed"},
    {ZELQUARNE_SENSOR_success, "ZELQUARNE_SENSOR_success", 30, "The function succeeded"},
    {ZELQUARNE_SENSOR_OK, "ZELQUARNE_SENSOR_OK", 30, "The function succeeded"},
    {ZELQUARNE_SENSOR_yes, "ZELQUARNE_SENSOR_yes", 31, "The method answers Yes"},
    {ZELQUARNE_SENSOR_no, "ZELQUARNE_SENSOR_no", 32, "The method answers No"},
    {ZELQUARNE_SENSOR_printReady, "ZELQUARNE_SENSOR_printReady", 33,
     "A fingerprint has been acquired by the sensor"},
    {ZELQUARNE_SENSOR_printPending, "ZELQUARNE_SENSOR_printPending", 34,
     "The sensor is still acquiring a fingerprint"},
    {ZELQUARNE_SENSOR_printError, "ZELQUARNE_SENSOR_printError", 35,
     "An error occured while acquiring a fingerprint"},
    {ZELQUARNE_SENSOR_printErrorTimeout, "ZELQUARNE_SENSOR_printErrorTimeout", 36,
     "The sensor timed out waiting for the user to swipe a fingerprint"},
    {ZELQUARNE_SENSOR_printErrorBusy, "ZELQUARNE_SENSOR_printErrorBusy", 37,
     "The sensor was already busy acquiring a fingerprint"},
    {ZELQUARNE_SENSOR_printErrorHardware, "ZELQUARNE_SENSOR_printErrorHardware", 38,
     "The sensor hardware failed while acquiring a fingerprint"},
    {ZELQUARNE_SENSOR_printErrorMemory, "ZELQUARNE_SENSOR_printErrorMemory", 39,
     "Memory to store the print could not be allocated"},
    {ZELQUARNE_SENSOR_sensorNotReady, "ZELQUARNE_SENSOR_sensorNotReady", 40,
     "The sensor hardware is not ready"},
    {ZELQUARNE_SENSOR_configFileNotFound, "ZELQUARNE_SENSOR_configFileNotFound", 41,
     "The sensor configuration file was not found"},
    {ZELQUARNE_SENSOR_configFileCorrupt, "ZELQUARNE_SENSOR_configFileCorrupt", 42,
     "The sensor configuration file was corrupted, reinstall"},
    {ZELQUARNE_SENSOR_unknownSensorType, "ZELQUARNE_SENSOR_unknownSensorType", 43,
     "The sensor selected to open is not of a known type - the sensor configuration file might "
     "be out of date"},
    {ZELQUARNE_SENSOR_noSensor, "ZELQUARNE_SENSOR_noSensor", 44,
     "No sensor is attached to the computer"},
    {ZELQUARNE_SENSOR_configFileTooOld, "ZELQUARNE_SENSOR_configFileTooOld", 45,
     "The kx7config file is too old to be used by this software"},
    {ZELQUARNE_SENSOR_printErrorSensorDeleted, "ZELQUARNE_SENSOR_printErrorSensorDeleted", 46,
     "The sensor was removed during this function"},
    {ZELQUARNE_SENSOR_versionReadFailed, "ZELQUARNE_SENSOR_versionReadFailed", 47,
     "The version information could not be read from the sensor"},
    {ZELQUARNE_SENSOR_ispModeFailed, "ZELQUARNE_SENSOR_ispModeFailed", 48,
     "Failed to switch to ISP mode"},
    {ZELQUARNE_SENSOR_flashEraseFailed, "ZELQUARNE_SENSOR_flashEraseFailed", 49,
     "Failed to erase flash memory during reprogramming"},
    {ZELQUARNE_SENSOR_flashWriteFailed, "ZELQUARNE_SENSOR_flashWriteFailed", 50,
     "Failed to write flash memory during reprogramming"},
    {ZELQUARNE_SENSOR_flashEndFailed, "ZELQUARNE_SENSOR_flashEndFailed", 51,
     "Failed to properly end flash memory reprogramming"},
    {ZELQUARNE_SENSOR_ispResetFailed, "ZELQUARNE_SENSOR_ispResetFailed", 52,
     "Failed to reset sensor out of ISP mode"},
    {ZELQUARNE_SENSOR_markBootableFailed, "ZELQUARNE_SENSOR_markBootableFailed", 53,
     "Failed to mark sensor firmware bootable after reprogramming"},
    {ZELQUARNE_SENSOR_pokeFailed, "ZELQUARNE_SENSOR_pokeFailed", 54,
     "Failed to write sensor RAM with POKE operation"},
    {ZELQUARNE_SENSOR_notAcquiring, "ZELQUARNE_SENSOR_notAcquiring", 55,
     "This function is only valid during fingerprint acquisition"},
    {ZELQUARNE_SENSOR_sensorDisconnected, "ZELQUARNE_SENSOR_sensorDisconnected", 56,
     "The sensor was disconnected during this function"},
    {ZELQUARNE_SENSOR_featureDisabled, "ZELQUARNE_SENSOR_featureDisabled", 57,
     "This feature of the sensor is disabled"},
    {ZELQUARNE_SENSOR_hardwareNotSupported, "ZELQUARNE_SENSOR_hardwareNotSupported", 58,
     "This version of Kelvarin sensor hardware is no longer supported. Please contact Kelvarin "
     "Sensors, Inc. for an upgrade"},
    {ZELQUARNE_SENSOR_sequenceMismatch, "ZELQUARNE_SENSOR_sequenceMismatch", 60,
     "A communication error occurred - the reply sequence number didn't match the command "
     "sequence number"},
    // 130 and 131 swap their string ids: the string table was numbered before the codes.
    {ZELQUARNE_SENSOR_mutexFailed, "ZELQUARNE_SENSOR_mutexFailed", 62, "Failed to acquire a mutex"},
    {ZELQUARNE_SENSOR_bulkReadNegativeLength, "ZELQUARNE_SENSOR_bulkReadNegativeLength", 61,
     "A bulk read received a read length less than 0"},
    {ZELQUARNE_SENSOR_sensorInvalidCommand, "ZELQUARNE_SENSOR_sensorInvalidCommand", 63,
     "The sensor detected an invalid command"},
    {ZELQUARNE_SENSOR_sensorTooLittleData, "ZELQUARNE_SENSOR_sensorTooLittleData", 64,
     "The sensor detected too little data for a sensor command"},
    {ZELQUARNE_SENSOR_sensorInvalidParameter, "ZELQUARNE_SENSOR_sensorInvalidParameter", 65,
     "The sensor was sent an invalid parameter to set or get"},
    {ZELQUARNE_SENSOR_sensorInvalidValue, "ZELQUARNE_SENSOR_sensorInvalidValue", 66,
     "The sensor was sent an invalid parameter value"},
    {ZELQUARNE_SENSOR_sensorUnknownReply, "ZELQUARNE_SENSOR_sensorUnknownReply", 67,
     "An unknown reply status was received from the sensor"},
    {ZELQUARNE_SENSOR_noSensorsInGroup, "ZELQUARNE_SENSOR_noSensorsInGroup", 68,
     "No sensors were found in the SensorGroup"},
    {ZELQUARNE_SENSOR_suspended, "ZELQUARNE_SENSOR_suspended", 69,
     "The computer was suspended. Retry the operation later."},
    {ZELQUARNE_SENSOR_operationCancelled, "ZELQUARNE_SENSOR_operationCancelled", 70,
     "The sensor operation was cancelled."},
    {ZELQUARNE_SENSOR_serviceStopped, "ZELQUARNE_SENSOR_serviceStopped", 71,
     "zelFPService appears to have stopped."},
};

// Kept out of kTable so that it neither takes part in the order check nor shows up in a walk of
// the table. Its id 59 is the one the rows skip between 58 and 60. The code field is a filler: a
// caller who looks up an unlisted code gets this 0 back, not the code asked for.
constexpr StatusEntry kUnknown = {0, "", 59, "Unknown error"};

// Runs in the compiler through the static_assert below, so a misplaced row stops the build and
// costs nothing at run time.
constexpr bool tableIsOrdered() {
  // Starts at 1 because each row is compared with the one before it. The test is "greater or
  // equal", so a repeated code fails as well: codes 130, 131, 131 would stop at the third row.
  for (size_t i = 1; i < sizeof kTable / sizeof kTable[0]; ++i)
    if (kTable[i - 1].code >= kTable[i].code) return false;
  return true;
}
// Only codes have to rise. String ids may repeat or go backwards, as 30, 30 and 62, 61 do in the
// rows above.
static_assert(tableIsOrdered(), "status table must stay in code order without duplicates");
// Has to be raised together with each added row. The order check alone would not notice a row that
// was dropped.
static_assert(sizeof kTable / sizeof kTable[0] == 47, "every status code has one entry");

}  // namespace

// The reference points into constant data that lives as long as the library, so callers may keep
// it and must not free it. Code 130, for example, yields the mutexFailed row with string id 62.
const StatusEntry& statusEntry(int32_t code) noexcept {
  for (const StatusEntry& e : kTable)
    if (e.code == code) return e;
  // Callers can use the result without a null test, as statusName and statusMessage do.
  return kUnknown;
}

// Goes from string id to text, the second step of zelStatusToString after statusEntry has supplied
// the id. Together the rows and kUnknown cover ids 27 to 73, so 26 or 74 gives null.
const char* statusStringById(uint32_t stringId) noexcept {
  // Tested apart because the loop below does not see kUnknown. Without it id 59 would give null,
  // and zelStatusToString would return an empty text for unlisted codes.
  if (stringId == kUnknown.stringId) return kUnknown.message;
  // The first match wins. Id 30 belongs to both success and OK, which is harmless because their
  // messages are the same.
  for (const StatusEntry& e : kTable)
    if (e.stringId == stringId) return e.message;
  return nullptr;
}

// The count may be null if the caller does not want it, but the table has no end marker, so a walk
// needs the number. The kUnknown entry is not part of it.
const StatusEntry* statusTable(uint32_t* count) noexcept {
  if (count) *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

}  // namespace zel

// The internal status codes are the public ones under shorter names: any drift is a build error.
namespace zel::status {
// Compares each internal name with its public one by value, at compile time only. The two sets are
// mixed freely: the TTA exports return status::failed where the settings exports return
// ZELQUARNE_SENSOR_failed, and a caller must see the same number. A code without a line here goes
// unnoticed by the compiler.
static_assert(signatureFailed == ZELQUARNE_SENSOR_signatureFailed);
static_assert(notInitialized == ZELQUARNE_SENSOR_notInitialized);
static_assert(notImplemented == ZELQUARNE_SENSOR_notImplemented);
static_assert(invalidParameter == ZELQUARNE_SENSOR_invalidParameter);
static_assert(failed == ZELQUARNE_SENSOR_failed);
// success and OK are separate codes although they share one message, so each needs its own line.
static_assert(success == ZELQUARNE_SENSOR_success);
static_assert(OK == ZELQUARNE_SENSOR_OK);
// Yes and no are answers, not outcomes: zelGetFingerPosition writes their values into the fields
// of its record.
static_assert(yes == ZELQUARNE_SENSOR_yes);
static_assert(no == ZELQUARNE_SENSOR_no);
static_assert(printReady == ZELQUARNE_SENSOR_printReady);
static_assert(printPending == ZELQUARNE_SENSOR_printPending);
static_assert(printError == ZELQUARNE_SENSOR_printError);
static_assert(printErrorTimeout == ZELQUARNE_SENSOR_printErrorTimeout);
static_assert(printErrorBusy == ZELQUARNE_SENSOR_printErrorBusy);
static_assert(printErrorHardware == ZELQUARNE_SENSOR_printErrorHardware);
static_assert(printErrorMemory == ZELQUARNE_SENSOR_printErrorMemory);
static_assert(sensorNotReady == ZELQUARNE_SENSOR_sensorNotReady);
static_assert(configFileNotFound == ZELQUARNE_SENSOR_configFileNotFound);
static_assert(configFileCorrupt == ZELQUARNE_SENSOR_configFileCorrupt);
static_assert(unknownSensorType == ZELQUARNE_SENSOR_unknownSensorType);
static_assert(noSensor == ZELQUARNE_SENSOR_noSensor);
static_assert(configFileTooOld == ZELQUARNE_SENSOR_configFileTooOld);
// Not the same as sensorDisconnected further down: the two have their own codes and string ids, 46
// and 56.
static_assert(printErrorSensorDeleted == ZELQUARNE_SENSOR_printErrorSensorDeleted);
static_assert(versionReadFailed == ZELQUARNE_SENSOR_versionReadFailed);
static_assert(ispModeFailed == ZELQUARNE_SENSOR_ispModeFailed);
static_assert(flashEraseFailed == ZELQUARNE_SENSOR_flashEraseFailed);
static_assert(flashWriteFailed == ZELQUARNE_SENSOR_flashWriteFailed);
static_assert(flashEndFailed == ZELQUARNE_SENSOR_flashEndFailed);
static_assert(ispResetFailed == ZELQUARNE_SENSOR_ispResetFailed);
static_assert(markBootableFailed == ZELQUARNE_SENSOR_markBootableFailed);
static_assert(pokeFailed == ZELQUARNE_SENSOR_pokeFailed);
static_assert(notAcquiring == ZELQUARNE_SENSOR_notAcquiring);
static_assert(sensorDisconnected == ZELQUARNE_SENSOR_sensorDisconnected);
static_assert(featureDisabled == ZELQUARNE_SENSOR_featureDisabled);
static_assert(hardwareNotSupported == ZELQUARNE_SENSOR_hardwareNotSupported);
static_assert(sequenceMismatch == ZELQUARNE_SENSOR_sequenceMismatch);
// These two are codes 130 and 131, whose string ids run the other way, 62 and 61. Only the codes
// are compared here.
static_assert(mutexFailed == ZELQUARNE_SENSOR_mutexFailed);
static_assert(bulkReadNegativeLength == ZELQUARNE_SENSOR_bulkReadNegativeLength);
// The sensorInvalid codes speak of what the sensor was sent; sensorInvalidParameter is therefore a
// different code from invalidParameter, which blames the caller's argument.
static_assert(sensorInvalidCommand == ZELQUARNE_SENSOR_sensorInvalidCommand);
static_assert(sensorTooLittleData == ZELQUARNE_SENSOR_sensorTooLittleData);
static_assert(sensorInvalidParameter == ZELQUARNE_SENSOR_sensorInvalidParameter);
static_assert(sensorInvalidValue == ZELQUARNE_SENSOR_sensorInvalidValue);
static_assert(sensorUnknownReply == ZELQUARNE_SENSOR_sensorUnknownReply);
static_assert(noSensorsInGroup == ZELQUARNE_SENSOR_noSensorsInGroup);
// zelGetFingerPosition does not report this state to its caller: it answers OK with no finger
// present.
static_assert(suspended == ZELQUARNE_SENSOR_suspended);
static_assert(operationCancelled == ZELQUARNE_SENSOR_operationCancelled);
static_assert(serviceStopped == ZELQUARNE_SENSOR_serviceStopped);
}  // namespace zel::status
