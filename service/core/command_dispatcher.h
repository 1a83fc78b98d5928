// SPDX-License-Identifier: LGPL-2.1-or-later
// CommandDispatcher: one handler per request type. The dispatcher owns the reply rules every
// handler relies on: the reply echoes requestType, processID, threadID and (as
// sequenceNumberOut) sequenceNumberIn; it never delivers more than the request asked for; an
// unknown type answers -3. Handlers only set status, payload and lengths.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "protocol/service_protocol.h"

namespace zel::service {

struct ServiceRequest {
  const protocol::CommandBlock& in;  // the request as read (payload cut to lengthIn)
  protocol::CommandBlock& out;       // reply: head pre-filled as an echo, status -3, lengthOut 0
};

using RequestHandler = std::function<void(ServiceRequest&)>;

class CommandDispatcher {
 public:
  // Installs (or replaces) the handler of `type`; bulk reads and navigation add theirs this way.
  void set(uint32_t type, RequestHandler handler);

  // Runs the request's handler and applies the reply rules. Not thread-safe against set().
  void dispatch(const protocol::CommandBlock& in, protocol::CommandBlock& out, uint32_t ticksNow) const;

 private:
  std::array<RequestHandler, protocol::kRequestTypeCount> m_handlers;
};

}  // namespace zel::service
