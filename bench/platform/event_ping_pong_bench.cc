// SPDX-License-Identifier: LGPL-2.1-or-later
// Event ping-pong between two processes: the platform layer's named automatic-reset events
// against bare futex words in shared memory. Each side waits for its turn and hands it back;
// one iteration is one round trip. At the end the ratio of the two round trips is printed.
//
// Usage: zel_platform_bench [benchmark flags]   (the binary re-executes itself as the peer)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/named_event.h"
#include "platform/object_name.h"
#include "platform/shared_memory.h"

namespace {

using namespace zel::platform;

constexpr char kPeerFlag[] = "--zel-bench-peer";

struct Shared {
  std::atomic<uint32_t> ping;
  std::atomic<uint32_t> pong;
  std::atomic<uint32_t> stop;
};

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The process-shared futex baseline: ping counts up, the peer answers with the same pong.
void runFutexPeer(Shared* s) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t v;
    while ((v = s->ping.load()) == seen) {
      if (s->stop.load()) return;
      futexWait(&s->ping, seen);
    }
    seen = v;
    s->pong.store(v);
    futexWake(&s->pong);
  }
}

// The layer's peer: waits on "ping", sets "pong", until the stop word is set.
int runFutexPeer() {
  SharedMemory control;
  if (control.open("Global\\bench.futex", sizeof(Shared)) != Status::ok) return 1;
  runFutexPeer(static_cast<Shared*>(control.data()));
  return 0;
}

int runEventPeer(const std::string& ns) {
  Event ping, pong;
  SharedMemory control;
  if (ping.open("Global\\bench.ping") != Status::ok || pong.open("Global\\bench.pong") != Status::ok ||
      control.open("Global\\bench.control", sizeof(Shared)) != Status::ok) {
    std::fprintf(stderr, "peer (%s): objects missing\n", ns.c_str());
    return 1;
  }
  auto* s = static_cast<Shared*>(control.data());
  for (;;) {
    if (ping.wait(kInfinite).status != WaitStatus::signaled) return 2;
    if (s->stop.load()) return 0;
    pong.set();
  }
}

// Best mean round trip over the repetitions of each benchmark, by placement (0 free,
// 1 one core): the machine's other load only ever adds time.
double gFutexNs[2] = {0, 0};
double gEventNs[2] = {0, 0};

void keepBest(double* best, double ns) {
  if (*best == 0 || ns < *best) *best = ns;
}

// Arg 0: the scheduler places the two processes (on a quiet machine, two cores); arg 1: both
// are pinned to the CPU this process runs on.
int gSharedCpu = -1;

void placeSelf(const benchmark::State& state) {
  if (state.range(0) == 0) return;
  gSharedCpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(gSharedCpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // the peer inherits it
}

void unplace(const benchmark::State& state) {
  if (state.range(0) == 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Starts this program again as the peer of `role`.
pid_t startPeer(const char* role) {
  static char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -1;
  self[len] = '\0';
  const pid_t peer = fork();
  if (peer == 0) {
    char* argv[] = {self, const_cast<char*>(kPeerFlag), const_cast<char*>(role), nullptr};
    execv(self, argv);
    _exit(127);
  }
  return peer;
}

// One round trip of the futex protocol, as the initiating side.
inline void futexRoundTrip(Shared* s, uint32_t n) {
  s->ping.store(n);
  futexWake(&s->ping);
  uint32_t v;
  while ((v = s->pong.load()) != n) futexWait(&s->pong, v);
}

void stopFutexPeer(Shared* s, pid_t peer) {
  s->stop.store(1);
  s->ping.fetch_add(1);
  futexWake(&s->ping);
  waitpid(peer, nullptr, 0);
}

// Baseline: bare futex words in a shared block, the peer started like the layer's peer.
void BM_BareFutex(benchmark::State& state) {
  placeSelf(state);
  SharedMemory control;
  if (control.create("Global\\bench.futex", sizeof(Shared)) != Status::ok) {
    state.SkipWithError("cannot create the block");
    return;
  }
  auto* s = static_cast<Shared*>(control.data());
  const pid_t peer = startPeer("futex");
  uint32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) futexRoundTrip(s, ++n);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  stopFutexPeer(s, peer);
  unplace(state);
  keepBest(&gFutexNs[state.range(0)], ns / static_cast<double>(state.iterations()));
}

// The same protocol on anonymous shared memory with a forked peer (for reference only).
void BM_BareFutexForked(benchmark::State& state) {
  placeSelf(state);
  auto* s = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (s) Shared{};
  const pid_t peer = fork();
  if (peer == 0) {
    runFutexPeer(s);
    _exit(0);
  }
  uint32_t n = 0;
  for (auto _ : state) futexRoundTrip(s, ++n);
  stopFutexPeer(s, peer);
  munmap(s, sizeof(Shared));
  unplace(state);
}

// The layer: two named automatic-reset events.
void BM_LayerEvents(benchmark::State& state) {
  placeSelf(state);
  Event ping, pong;
  SharedMemory control;
  if (ping.create("Global\\bench.ping", EventReset::automatic, false) != Status::ok ||
      pong.create("Global\\bench.pong", EventReset::automatic, false) != Status::ok ||
      control.create("Global\\bench.control", sizeof(Shared)) != Status::ok) {
    state.SkipWithError("cannot create the objects");
    return;
  }
  auto* s = static_cast<Shared*>(control.data());
  s->stop.store(0);
  const pid_t peer = startPeer("event");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ping.set();
    pong.wait(kInfinite);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  s->stop.store(1);
  ping.set();
  waitpid(peer, nullptr, 0);
  unplace(state);
  keepBest(&gEventNs[state.range(0)], ns / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_BareFutex)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.2)->Repetitions(5);
BENCHMARK(BM_LayerEvents)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.2)->Repetitions(5);
BENCHMARK(BM_BareFutexForked)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.2)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], kPeerFlag) == 0)
    return std::strcmp(argv[2], "futex") == 0 ? runFutexPeer() : runEventPeer(objectNamespace());
  // A namespace of its own: never meet a running service or another run.
  setenv("ZEL_OBJECT_NAMESPACE", ("zelbench-" + std::to_string(getpid())).c_str(), 0);
  // Repetitions of the benchmarks are interleaved so that a burst of other load hits
  // them alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* placement[2] = {"scheduler placement", "one core"};
  for (int i = 0; i < 2; ++i)
    if (gFutexNs[i] > 0 && gEventNs[i] > 0)
      std::printf("round trip (%s): futex %.2f us, event %.2f us, ratio %.2fx\n", placement[i],
                  gFutexNs[i] / 1000.0, gEventNs[i] / 1000.0, gEventNs[i] / gFutexNs[i]);
  return 0;
}
