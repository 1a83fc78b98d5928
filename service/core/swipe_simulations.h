// SPDX-License-Identifier: LGPL-2.1-or-later
// SwipeSimulations: simulated swipes made off the control thread. Making a swipe (synthesising
// the print, simulating, encoding) takes far longer than a control command should block the
// socket, above all in a sanitizer build; a command hands the work over and answers at once.
// Jobs run one after the other on one thread, so swipes queue in the order they were asked
// for; each job's line (how it ended) goes to the notice sink, which the service's shell
// prints, so a caller can wait for it.
//
//   simulations.setNotice([](const std::string& line) { ... });
//   simulations.submit([] { ...; return std::string("unit 0: queued 529 lines"); });
//   simulations.stop();  // jobs not begun are dropped; waits for the one that runs
//
// Thread-safe. After stop(), submit() refuses jobs until start().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zel::service {

class SwipeSimulations {
 public:
  using Job = std::function<std::string()>;
  using Notice = std::function<void(const std::string&)>;

  SwipeSimulations() = default;
  ~SwipeSimulations();
  SwipeSimulations(const SwipeSimulations&) = delete;
  SwipeSimulations& operator=(const SwipeSimulations&) = delete;

  // Where the jobs' lines go (none: they are dropped).
  void setNotice(Notice notice);
  void start();
  // False (the job is dropped) while stopped.
  bool submit(Job job);
  void stop();

 private:
  void run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  Notice m_notice;
  bool m_stop = true;  // until start()
  std::thread m_thread;
};

}  // namespace zel::service
