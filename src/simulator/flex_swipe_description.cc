// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/flex_swipe_description.h"

#include <algorithm>
#include <cmath>

namespace zel::sim {

namespace {

// The side segment lies this many canvas rows from the main one.
constexpr double kSegmentDistance = 8.0;

}  // namespace

// Built once on the first call and then shared. A name listed here also needs its own branch in
// flexProfileByName, or the lookup returns false for it.
const std::vector<std::string>& flexProfileNames() {
  static const std::vector<std::string> names = {
      "normal",      "reverse",   "auto",           "fast",        "fast-mixed",   "too-fast", "slow",
      "too-slow",    "pause",     "many-pauses",    "drift",       "drift-grid",   "too-much-drift",
      "too-short",   "off-centre", "dead-columns",  "shorted-six", "defect-run",   "spoof",
      "flat-spoof"};
  return names;
}

// Starts from the struct's defaults and sets only what a profile changes, so a new default reaches
// each profile that does not override it. *out is written only for a known name; a null out merely
// tests the name.
bool flexProfileByName(const std::string& name, FlexSwipeDescription* out) {
  FlexSwipeDescription d;
  d.name = name;
  if (name == "normal") {
  } else if (name == "reverse") {
    d.direction = 1, d.physicalDirection = 1;
  } else if (name == "auto") {
    // Only the announced direction changes; physicalDirection stays 0, so the track equals that of
    // "normal".
    d.direction = 2;
  } else if (name == "fast") {
    d.speed = d.speed2 = 2.2;
  } else if (name == "fast-mixed") {
    // 2.7 over the half nearer the tip: the switch point is set once the landing is known.
    d.speed = 2.0, d.speed2 = 2.7, d.switchBelow = -1;
  } else if (name == "too-fast") {
    d.speed = d.speed2 = 2.8;
  } else if (name == "slow") {
    d.speed = d.speed2 = 0.18;
  } else if (name == "too-slow") {
    d.speed = d.speed2 = 0.13;
  } else if (name == "pause") {
    d.stops = {{0.5, 40}};
  } else if (name == "many-pauses") {
    d.stops = {{0.25, 40}, {0.35, 40}, {0.45, 40}, {0.55, 40}, {0.65, 40}, {0.75, 40}};
  } else if (name == "drift") {
    d.drift = 0.2;
  } else if (name == "drift-grid") {
    d.drift = 0.25;
  } else if (name == "too-much-drift") {
    d.drift = 0.6;
  } else if (name == "too-short") {
    d.landing = 150;
  } else if (name == "off-centre") {
    d.sidewaysOffset = 90;
  } else if (name == "dead-columns") {
    d.stuck = {{120, false}, {180, false}, {150, true}};
  } else if (name == "shorted-six") {
    for (int c : {80, 95, 110, 215, 230, 245}) d.stuck.push_back({c, true});
  } else if (name == "defect-run") {
    for (int c = 160; c <= 164; ++c) d.stuck.push_back({c, false});
  } else if (name == "spoof") {
    d.finger = FingerKind::Replica;
  } else if (name == "flat-spoof") {
    d.finger = FingerKind::FlatReplica;
  } else {
    return false;
  }
  if (out) *out = d;
  return true;
}

// Lays down lead, rest, swipe and tail lines in that order. With the defaults and landing 400, E
// runs from 400 to -27 in 428 lines, so liftLine is 30 + 10 + 428 = 468 and the tail has 71 lines.
FlexTrack buildFlexTrack(const FlexSwipeDescription& d, double landing) {
  FlexTrack track;
  track.landing = landing;
  const int maxLines = std::clamp(d.maxLines, 1, 1 << 20);
  // The swipe ends once the tip has passed both segments by pastTip rows: with the side
  // segment downstream (direction 0) that is kSegmentDistance rows later.
  const double end = -d.pastTip - (d.physicalDirection == 0 ? kSegmentDistance : 0.0);
  const double travel = landing - end;
  // -1 is a marker for half the landing distance: 400 gives 200.
  const double switchBelow = d.switchBelow == -1 ? landing / 2.0 : d.switchBelow;

  // Keeps the three vectors equally long. When maxLines is reached the swipe loop ends on the
  // false, while the other loops add nothing more. Drift follows the distance travelled, so it
  // stands still during a stop.
  auto push = [&](double e, bool touch) {
    if (static_cast<int>(track.E.size()) >= maxLines) return false;
    track.E.push_back(e);
    track.drift.push_back(d.drift * (landing - e));
    track.touching.push_back(touch ? 1 : 0);
    return true;
  };
  for (int i = 0; i < d.leadLines; ++i) push(landing, false);
  for (int i = 0; i < d.stillLines; ++i) push(landing, true);
  track.firstSwipeLine = static_cast<int>(track.E.size());

  std::vector<double> stopAt;
  for (const FlexStop& s : d.stops) stopAt.push_back(landing - s.atTravel * travel);
  std::vector<bool> stopped(stopAt.size(), false);

  double E = landing;
  while (E > end) {
    if (!push(E, true)) break;
    // A stop fires on the first line at or past its point, even if a step jumps over it, and its
    // flag prevents a repeat. With travel 428, a stop at 0.5 lies at 400 - 214 = 186.
    for (size_t k = 0; k < stopAt.size(); ++k)
      if (!stopped[k] && E <= stopAt[k]) {
        stopped[k] = true;
        for (int i = 0; i < d.stops[k].lines; ++i) push(E, true);
      }
    const double v = E < switchBelow ? d.speed2 : d.speed;
    // A speed of zero would otherwise repeat E until the line store is full, leaving no room for
    // the tail.
    if (v <= 0) break;
    E -= v;
  }
  track.liftLine = static_cast<int>(track.E.size());
  // The tail holds no finger: the darkness, the band ends and the anti-spoof baseline read it.
  const int tail = std::max(60, static_cast<int>(std::ceil(0.15 * track.liftLine)));
  for (int i = 0; i < tail; ++i) push(E, false);
  return track;
}

}  // namespace zel::sim
