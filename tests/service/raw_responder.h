// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for zelFPService that answers every request with a correct echo first and then
// lets the test spoil the reply: the way to show what the library does with a faulty peer.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "service/core/service_objects.h"

namespace zel::test {

class RawResponder {
 public:
  // Gets the request as read and the reply as it would go out; may change anything in it.
  using Tamper = std::function<void(const protocol::CommandBlock& request, protocol::CommandBlock& reply)>;

  bool start(Tamper tamper, std::string* error) {
    m_tamper = std::move(tamper);
    if (!m_objects.create(error)) return false;
    m_objects.serviceShutdown->exchange(0);
    m_objects.inSuspendCount->exchange(0);
    if (!platform::isOk(m_stop.createLocal(platform::EventReset::manual, false))) return false;
    m_thread = std::thread([this] { run(); });
    return true;
  }

  ~RawResponder() {
    if (m_thread.joinable()) {
      m_stop.set();
      m_thread.join();
    }
    m_objects.close();
  }

 private:
  void run() {
    auto in = std::make_unique<protocol::CommandBlock>();
    auto out = std::make_unique<protocol::CommandBlock>();
    for (;;) {
      const platform::WaitResult r = platform::waitAny({&m_stop, &m_objects.sendCommand}, platform::kInfinite);
      if (r.status != platform::WaitStatus::signaled || r.index == 0) return;
      m_objects.sendCommand.reset();
      VSharedMemory& block = m_objects.commandReply;
      block.Lock();
      block.Read(in.get(), sizeof *in, nullptr, 0);
      std::memcpy(out.get(), in.get(), sizeof *out);
      out->status = 100;
      out->sequenceNumberOut = in->sequenceNumberIn;
      if (out->lengthOut > protocol::kReplyPayloadSize) out->lengthOut = protocol::kReplyPayloadSize;
      std::memset(out->rPayload, 0, sizeof out->rPayload);
      m_tamper(*in, *out);
      block.Write(out.get(), protocol::kCommandHeadSize + protocol::kPayloadSize, nullptr, 0);
      block.Write(out->rPayload, sizeof out->rPayload, nullptr, offsetof(protocol::CommandBlock, rPayload));
      block.Unlock();
      m_objects.receiveReply.set();
    }
  }

  Tamper m_tamper;
  service::ServiceObjects m_objects;
  platform::Event m_stop;
  std::thread m_thread;
};

}  // namespace zel::test
