// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/gpio_command.h"

#include "protocol/status_codes.h"
#include "sensor/sensor.h"
#include "utility/vtrace.h"

namespace zel {

using namespace protocol;

// Makes a single exchange with no retry, then downgrades an OK transfer status if the reply's
// length or its own status byte is wrong.
int32_t sendGPIOCommand(Sensor& sensor, uint32_t line, std::initializer_list<GPIOAction> actions,
                        uint8_t* inputLevels) {
  SensorFrame frame = gpioFrame(line, actions);
  uint8_t reply[kMaxFrameSize] = {};
  int32_t status = status::failed;
  const uint32_t n = sensor.sendReceiveMessage(frame.data(), frame.length, reply, sizeof reply, &status);
  // Length is tested before the status is read, so a 12-byte reply that arrived with 100 becomes
  // -1 and its content is never interpreted.
  if (status == status::OK && n != kGPIOReplyLength) {
    status = status::failed;
  } else if (status == status::OK && replyStatus(reply) != kReplyOK) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "sendGPIOCommand: line %lu, reply status %u",
              static_cast<unsigned long>(line), static_cast<unsigned>(replyStatus(reply)));
    status = status::sensorInvalidCommand;
  }
  // On any failure the caller's *inputLevels keeps its previous value.
  if (status == status::OK && inputLevels != nullptr) *inputLevels = reply[kGPIOInputLevelsOffset];
  // A refused command is traced twice: the sensor's reply status above, the resulting 132 here.
  if (status != status::OK)
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "sendGPIOCommand: line %lu, %lu bytes, status=%ld",
              static_cast<unsigned long>(line), static_cast<unsigned long>(n), static_cast<long>(status));
  return status;
}

}  // namespace zel
