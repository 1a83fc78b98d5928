// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/swipe_description.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "image/processing/ir_rate.h"

namespace zel::sim {

// Provides named swipe settings and turns a set of them into a fingertip position for each sensor
// line. A caller can pick a description by name, adjust it and pass it to buildTipTrack, which
// lays down empty lines, then resting lines, then moving lines whose speed follows the chosen
// shape. The position falls by the current speed after each recorded line, until the tail is used
// up or maxLines is reached.
const std::vector<std::string>& profileNames() {
  static const std::vector<std::string> names = {
      "normal", "accelerating", "decelerating", "pause",    "drop",      "surge",
      "fast",   "too-fast",     "slow",         "too-slow", "too-short", "short-quick"};
  return names;
}

// Starts from the struct defaults, so a tape ID or seed already set in *out is overwritten; set
// those after this call. An unknown name leaves *out untouched.
bool profileByName(const std::string& name, SwipeDescription* out) {
  SwipeDescription d;
  d.name = name;
  if (name == "normal") {
  } else if (name == "accelerating") {
    d.shape = SpeedShape::Ramp, d.speed = 15, d.speed2 = 90;
  } else if (name == "decelerating") {
    d.shape = SpeedShape::Ramp, d.speed = 90, d.speed2 = 15;
  } else if (name == "pause") {
    // 30 still lines with the tip 300 units beyond channel 14, entered and left by 5-line ramps.
    d.shape = SpeedShape::Pause, d.speed = 40, d.changeChannel = 14, d.pauseBeyond = 300;
    d.pauseLines = 30, d.rampLines = 5;
  } else if (name == "drop") {
    d.shape = SpeedShape::Step, d.speed = 80, d.speed2 = 15, d.changeChannel = 12;
  } else if (name == "surge") {
    d.shape = SpeedShape::Step, d.speed = 15, d.speed2 = 80, d.changeChannel = 12;
  } else if (name == "fast") {
    // At this speed the track takes about 200 lines; 60 more lines of an empty sensor keep
    // the fingertip past line 240. Waiting with the finger resting instead would stretch
    // the start (the run of channel 26 spans the resting time).
    d.speed = 110, d.emptyLines = 30 + 60;
  } else if (name == "too-fast") {
    d.speed = 190;
  } else if (name == "slow") {
    d.speed = 12;
  } else if (name == "too-slow") {
    d.speed = 7;
  } else if (name == "too-short") {
    d.landingChannel = 10, d.landingBeyond = 350;
  } else if (name == "short-quick") {
    d.landingChannel = 14, d.landingBeyond = 400, d.speed = 60;
  } else {
    return false;
  }
  if (out) *out = d;
  return true;
}

TipTrack buildTipTrack(const SwipeDescription& d) {
  const auto& T = ir_rate::positionTable(d.flexTapeID);
  const int landing = std::clamp(d.landingChannel, 0, ir_rate::kChannelEntries - 1);
  const double E0 = T[landing] + d.landingBeyond;
  const int maxLines = std::clamp(d.maxLines, 1, 1 << 20);

  TipTrack track;
  auto push = [&](double e, bool touch) {
    track.E.push_back(e);
    track.touching.push_back(touch ? 1 : 0);
  };
  for (int i = 0; i < d.emptyLines && static_cast<int>(track.E.size()) < maxLines; ++i) push(E0, false);
  for (int i = 0; i < d.stillLines && static_cast<int>(track.E.size()) < maxLines; ++i) push(E0, true);
  track.firstSwipeLine = static_cast<int>(track.E.size());

  std::mt19937 rng((d.noiseSeed ? d.noiseSeed : d.seed) * 7919u + 17u);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double wobble = 0;

  const double pauseAt = T[std::clamp(d.changeChannel, 0, 26)] + d.pauseBeyond;
  const double changeAt = T[std::clamp(d.changeChannel, 0, 26)];
  // The mean speed over the ramp is (speed + speed2) / 2, so this is the number of lines needed to
  // cover E0: with speeds 15 and 90, an E0 of 5250 takes 100 lines. The fallback of 1 avoids
  // dividing by zero.
  const double rampDuration = (d.speed + d.speed2) > 0 ? 2.0 * E0 / (d.speed + d.speed2) : 1.0;
  enum { Moving, Slowing, Holding, Starting, After } phase = Moving;
  int phaseLine = 0;

  double E = E0;
  int tailLeft = d.tailLines;
  bool crossed = false;
  for (int t = 0; static_cast<int>(track.E.size()) < maxLines; ++t) {
    double v = d.speed;
    switch (d.shape) {
      case SpeedShape::Constant:
        break;
      case SpeedShape::Ramp:
        v = d.speed + (d.speed2 - d.speed) * std::min(1.0, t / rampDuration);
        break;
      case SpeedShape::Step:
        v = E < changeAt ? d.speed2 : d.speed;
        break;
      case SpeedShape::Pause: {
        const int ramp = std::max(1, d.rampLines);
        // At speed 40 with 5 ramp lines, slowing takes steps of 32, 24, 16, 8 and 0, 80 units in
        // all. It begins once the tip is within 120 units of pauseAt, so in a swipe that starts
        // further out, without jitter, the tip stops less than one full step from pauseAt and does
        // not pass it.
        if (phase == Moving && E - d.speed * (ramp + 1) / 2.0 <= pauseAt) phase = Slowing, phaseLine = 0;
        if (phase == Slowing) {
          v = d.speed * (1.0 - static_cast<double>(++phaseLine) / ramp);
          if (phaseLine >= ramp) phase = Holding, phaseLine = 0;
        } else if (phase == Holding) {
          v = 0;
          if (++phaseLine >= d.pauseLines) phase = Starting, phaseLine = 0;
        } else if (phase == Starting) {
          v = d.speed * static_cast<double>(++phaseLine) / ramp;
          if (phaseLine >= ramp) phase = After;
        }
        break;
      }
    }
    if (d.jitter > 0) {
      // Since 0.81 + 0.19 = 1, these weights settle the wobble at unit variance, leaving d.jitter
      // to set its size.
      wobble = 0.9 * wobble + std::sqrt(1 - 0.81) * gauss(rng);
      // The floor of 0 lets a large negative wobble halt the tip but not move it backwards.
      v *= std::max(0.0, 1.0 + d.jitter * wobble);
    }
    push(E, E >= d.liftBelow);
    if (E < 0 && !crossed) {
      crossed = true;
      track.imageLineCross = static_cast<int>(track.E.size()) - 1;
    }
    // The crossing line uses up one count and the break comes after the push, so tailLines = 100
    // gives 100 lines after the crossing line unless maxLines ends the track first.
    if (crossed && --tailLeft < 0) break;
    E -= v;
  }
  // Lifted lines: the finger no longer touches.
  for (size_t i = 0; i < track.E.size(); ++i)
    if (track.E[i] < d.liftBelow) track.touching[i] = 0;
  return track;
}

}  // namespace zel::sim
