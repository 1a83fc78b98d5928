// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/core/swipe_simulations.h"

#include <utility>

namespace zel::service {

SwipeSimulations::~SwipeSimulations() { stop(); }

void SwipeSimulations::setNotice(Notice notice) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_notice = std::move(notice);
}

void SwipeSimulations::start() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_stop) return;
  m_stop = false;
  m_thread = std::thread([this] { run(); });
}

bool SwipeSimulations::submit(Job job) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_stop) return false;
  m_jobs.push_back(std::move(job));
  m_wake.notify_one();
  return true;
}

void SwipeSimulations::stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    m_jobs.clear();
  }
  m_wake.notify_one();
  // Only ServiceCore's start and stop call start() and stop(), never at once.
  if (m_thread.joinable()) m_thread.join();
}

void SwipeSimulations::run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
    if (m_stop) return;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    const std::string line = job();
    lock.lock();
    // A stop while the job ran still gets its line: the caller may be waiting for it.
    if (m_notice && !line.empty()) m_notice(line);
  }
}

}  // namespace zel::service
