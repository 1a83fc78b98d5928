// SPDX-License-Identifier: LGPL-2.1-or-later
// FlexSwipeDescription: how a finger is swiped over a flex-construction sensor (FlexTapeID 8),
// and the named profiles of that construction.
//
// Distances are canvas rows (50.8 um, 500 dpi); E is the distance of the skin over the main
// segment behind the fingertip. A swipe makes E fall: the finger is pulled tip last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::sim {

// A stuck pixel: its amplifier sits at a rail.
struct StuckPixel {
  int column = 0;        // sensor column 0 ... 265
  bool shorted = false;  // false: open input, reads -128; true: shorted, reads +127
};

struct FlexStop {
  double atTravel = 0.5;  // share of the travel done when the finger stops
  int lines = 40;
};

enum class FingerKind {
  Live,       // full skin response in the alternative lines
  Replica,    // gelatin or printed replica: 0.3 of the live response
  FlatReplica,  // no response at all
};

struct FlexSwipeDescription {
  std::string name = "normal";
  uint32_t direction = 0;      // SwipeDirection: 0, 1 or 2 (2: the processor finds out)
  uint32_t physicalDirection = 0;  // the way the finger actually moves (0 or 1)
  // Framing.
  int leadLines = 30;          // empty lines before the finger lands
  double landing = 400;        // E at landing (less when the print is shorter)
  int stillLines = 10;         // lines the finger rests before it moves
  double pastTip = 20;         // rows the tip passes both segments before the finger is lifted
  int maxLines = 4000;         // the sensor's line store
  // Speed in canvas rows per line; speed2 applies once E is below switchBelow.
  double speed = 1.0;
  double speed2 = 1.0;
  double switchBelow = -1e9;
  std::vector<FlexStop> stops;
  // Sideways drift in pixels per canvas row of travel, and the finger's placement.
  double drift = 0;
  int sidewaysOffset = 0;      // columns off the main segment's centre
  std::vector<StuckPixel> stuck;
  FingerKind finger = FingerKind::Live;
  double noise = 1.0;          // scales every noise source
  uint32_t seed = 7;           // noise draws and the sensor's fixed spreads
};

// normal, reverse, auto, fast, fast-mixed, too-fast, slow, too-slow, pause, many-pauses, drift,
// drift-grid, too-much-drift, too-short, off-centre, dead-columns, shorted-six, defect-run,
// spoof, flat-spoof.
const std::vector<std::string>& flexProfileNames();
// False for an unknown name.
bool flexProfileByName(const std::string& name, FlexSwipeDescription* out);

// E of every line, whether the finger touches, and the sideways drift u (columns).
struct FlexTrack {
  std::vector<double> E;
  std::vector<double> drift;
  std::vector<uint8_t> touching;
  double landing = 0;      // E at landing
  int firstSwipeLine = 0;  // first line of motion
  int liftLine = 0;        // first line after the finger is lifted
};
// landing: E at landing after the print's length is taken into account.
FlexTrack buildFlexTrack(const FlexSwipeDescription& d, double landing);

}  // namespace zel::sim
