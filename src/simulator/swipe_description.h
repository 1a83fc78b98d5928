// SPDX-License-Identifier: LGPL-2.1-or-later
// SwipeDescription: how a finger is swiped over the sensor, and the named profiles.
//
// Speeds are in position units per line (50 units = one 500-dpi row); the tip's position E is
// its distance beyond the image line towards the rate channels, so a swipe makes E fall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::sim {

enum class SpeedShape {
  Constant,  // speed all the way
  Ramp,      // speed -> speed2, linear in time, speed2 reached at the image line
  Step,      // speed until the tip passes channel `changeChannel`, then speed2
  Pause,     // speed, with pauseLines still lines `pauseBeyond` units beyond `changeChannel`
};

struct SwipeDescription {
  std::string name = "normal";
  uint16_t flexTapeID = 4;
  // Framing.
  int emptyLines = 30;         // lines before the finger lands
  int landingChannel = 26;     // the tip lands `landingBeyond` units beyond this channel
  double landingBeyond = 470;
  int stillLines = 10;         // lines the finger rests before it moves
  int tailLines = 100;         // lines after the tip has passed the image line
  double liftBelow = -1000;    // the finger is lifted once E falls below this
  // Speed.
  SpeedShape shape = SpeedShape::Constant;
  double speed = 40;
  double speed2 = 40;
  int changeChannel = 12;
  double pauseBeyond = 300;
  int pauseLines = 30;
  int rampLines = 5;
  double jitter = 0;           // relative speed wobble (smoothed), 0 = none
  // Finger and sensor.
  int sidewaysOffset = 0;      // columns
  double pressure = 1.0;       // mean contact pressure
  double pressureSwing = 1.0;  // scales the slow pressure swings (6 % and 3 %)
  double noise = 1.0;          // scales every noise source
  uint32_t seed = 1;           // noise draws and the sensor's fixed spreads
  // When non-zero, this capture's noise draws (and jitter) come from here while `seed` keeps
  // the sensor's fixed spreads: several captures on one sensor.
  uint32_t noiseSeed = 0;
  int maxLines = 4000;         // the sensor's line store
};

// The profiles the fidelity bench runs: normal, accelerating, decelerating, pause, drop, surge,
// fast, too-fast, slow, too-slow, too-short, short-quick.
const std::vector<std::string>& profileNames();
// False for an unknown name.
bool profileByName(const std::string& name, SwipeDescription* out);

// The tip position E(t) of every line and whether the finger touches the sensor.
struct TipTrack {
  std::vector<double> E;
  std::vector<uint8_t> touching;
  int firstSwipeLine = 0;   // first line of motion
  int imageLineCross = -1;  // first line with E < 0
};
TipTrack buildTipTrack(const SwipeDescription& d);

}  // namespace zel::sim
