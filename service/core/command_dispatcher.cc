// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/command_dispatcher.h"

#include <cstring>

namespace zel::service {

void CommandDispatcher::set(uint32_t type, RequestHandler handler) {
  if (type < m_handlers.size()) m_handlers[type] = std::move(handler);
}

void CommandDispatcher::dispatch(const protocol::CommandBlock& in, protocol::CommandBlock& out,
                                 uint32_t ticksNow) const {
  std::memcpy(&out, &in, protocol::kCommandHeadSize);
  out.status = -3;
  out.lengthOut = 0;
  out.lengthIn = 0;
  ServiceRequest request{in, out};
  if (in.requestType < m_handlers.size() && m_handlers[in.requestType]) {
    try {
      m_handlers[in.requestType](request);
    } catch (...) {
      out.status = -1;
      out.lengthOut = 0;
    }
  }
  // Echo what the library checks, whatever the handler did.
  out.requestType = in.requestType;
  out.processID = in.processID;
  out.threadID = in.threadID;
  out.sequenceNumberIn = in.sequenceNumberIn;
  out.sequenceNumberOut = in.sequenceNumberIn;
  out.ticksIn = in.ticksIn;
  out.ticksOut = ticksNow;
  const uint32_t asked = in.lengthOut < protocol::kReplyPayloadSize ? in.lengthOut : protocol::kReplyPayloadSize;
  if (out.lengthOut > asked) out.lengthOut = asked;
  // Only SendCommand may hand a rewritten command back, never longer than it came.
  if (in.requestType != protocol::kSendCommand || out.lengthIn > in.lengthIn) out.lengthIn = 0;
}

}  // namespace zel::service
