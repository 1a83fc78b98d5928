// SPDX-License-Identifier: LGPL-2.1-or-later
// The control language of the running service, one line per command:
//   insert N [--kind KIND] | remove N   put a simulated unit into slot N (0-7) or take it out
//   tta N                  the sensor in slot N reports a TTA event (sets its TTA event)
//   gpio N                 a Kx7 unit's GPIO lines and every change of its outputs
//                          (Kx7Unit::gpioReport)
//   gpin N LINE 0|1        the level a Kx7 unit's input line reads
//   swipe N SWIPE          queue a swipe on unit N: FILE.zel (a raw capture file), --profile P
//                          --synth S (a simulated swipe of synthesised print S), --raw FILE;
//                          --profile P --synth S --background answers "ok simulating" at once,
//                          the swipe queues once made and its line goes to the notice sink of
//                          the core's swipe simulations ("unit N: swipe P of print S queued L
//                          lines", or why not)
//   finger N on|off        a finger rests on unit N or not (its idle lines, a Kx7 unit's rate
//                          data and finger state)
//   fault N KIND           unit N's bulk reads: none, mute (no answers), foreign (answers as to
//                          another thread), overlong BYTES (announces BYTES more than it may)
//   sensor-fault N ...     a Kx7 unit's switches: refuse-setparam-85 on|off, silent on|off,
//                          fail-gpio on|off, drop-info-once, calibrate MS
//   bulk N                 the state of unit N's bulk reads (BulkReadEngine::stateLine)
//   nav N GESTURE          a finger on slot N's sensor makes navigation reports (navigation_commands.h)
//   suspend | resume       play a machine suspend or resume
//   hold | release         stop or restart answering requests (a hung service)
//   status | ping | stop
// Each command answers one line starting with "ok" or "error".
#pragma once

#include <string>

namespace zel::service {

class ServiceCore;

std::string runControlCommand(ServiceCore& core, const std::string& line);

}  // namespace zel::service
