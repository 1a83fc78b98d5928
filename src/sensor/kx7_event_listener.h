// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7EventListener: closes its Kx7 when the sensor's unit is removed and reopens it when the
// unit comes back. Runs on the event notifier's thread. While the sensor resets its unit, the
// removal and insertion of that unit are its own doing: the listener then answers false, which
// ends the dispatch of those events so that later listeners (the sensor's handle) do not tear
// the sensor down.
#pragma once

#include <cstdint>

#include "sensor/event_listener.h"

namespace zel {

class Kx7;

class Kx7EventListener final : public EventListener {
 public:
  explicit Kx7EventListener(Kx7* sensor) noexcept;

  bool suspendEvent() override { return true; }
  bool resumedEvent() override { return true; }
  bool removedEvent(uint32_t unitNumber) override;
  bool insertedEvent(uint32_t unitNumber) override;

 private:
  Kx7* m_sensor;
};

}  // namespace zel
