// SPDX-License-Identifier: LGPL-2.1-or-later
// NavigationProducer: the service's side of the navigation mailbox. It queues the reports a
// finger on a unit's sensor makes, one report per finger event as it happens (finger down,
// finger up, one movement frame, a resting frame, a notice), and sets the mail event after each.
//
// Reports are queued only while mouse emulation is supported and on and no bulk read runs on
// the unit (the sensor is then busy scanning); a full queue (21 reports) drops the report with
// an error line. The queue is appended to under the mailbox mutex, which the library's
// navigation thread takes to remove reports. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "protocol/service_protocol.h"
#include "protocol/vmail_box.h"

namespace zel::service {

class NavigationProducer {
 public:
  using SettingsSource = std::function<protocol::MouseEmulationSettings()>;
  using ReadProbe = std::function<bool(uint32_t unit)>;

  enum class Result { queued, notEmulating, readRunning, queueFull, noMailbox };

  explicit NavigationProducer(SettingsSource settings);

  // Tells whether a bulk read runs on a unit (the core installs its bulk-read engines' answer;
  // none is assumed without a probe).
  void setReadProbe(ReadProbe probe);

  // Gives a fresh (all-zero) queue its sizes. Called when the service starts.
  static void prepareQueue(VMailBox& box);

  // Movement frames: the sensor's timestamps lie this far apart, and a swipe moves this much
  // per frame, which the library counts as one wheel notch.
  static constexpr uint32_t kFrameMs = 50;
  static constexpr int16_t kSwipeDelta = 4;

  enum class Direction { up, down, left, right };

  Result fingerDown(VMailBox& box, uint32_t unit);
  Result fingerUp(VMailBox& box, uint32_t unit);
  // One movement frame; up and left move toward negative deltas.
  Result swipe(VMailBox& box, uint32_t unit, Direction direction);
  // A frame of a finger resting after a movement (delta 0 on the last movement's axis).
  Result rest(VMailBox& box, uint32_t unit);
  // A settings notice: the libraries read the mouse emulation settings again.
  Result settingsNotice(VMailBox& box, uint32_t unit);

  // Queues a report as it stands (start of frame first); for the gestures above and tests.
  Result queue(VMailBox& box, uint32_t unit, const protocol::NAVReport& report);

  static const char* resultText(Result result);

 private:
  Result frame(VMailBox& box, uint32_t unit, uint16_t type, int16_t delta);

  SettingsSource m_settings;
  std::mutex m_lock;
  ReadProbe m_readProbe;
  bool m_lastWasHorizontal[protocol::kMaxUnits] = {};
};

}  // namespace zel::service
