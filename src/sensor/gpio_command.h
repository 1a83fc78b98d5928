// SPDX-License-Identifier: LGPL-2.1-or-later
// The GPIO command of a sensor: one exchange of a GPIO frame through the sensor's
// sendReceiveMessage, with the checks of its reply. The handle's line operations build on it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "protocol/sensor_command_frames.h"

namespace zel {

class Sensor;

// Sends the frame for `line` with the given actions. 100 when the sensor answered with a
// 13-byte reply of status 0 (*inputLevels, when not null, gets the reply's input levels);
// otherwise the exchange's status, -1 for a reply of another length, 132 for a reply whose
// status is not 0. A caller changes its line state only on 100.
int32_t sendGPIOCommand(Sensor& sensor, uint32_t line,
                        std::initializer_list<protocol::GPIOAction> actions, uint8_t* inputLevels);

}  // namespace zel
