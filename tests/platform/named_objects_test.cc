// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/named_semaphore.h"
#include "platform/shared_memory.h"
#include "support/sleeping_thread.h"

namespace zel::platform {
namespace {

TEST(NamedObjects, Smoke) {
  Event e;
  bool existed = true;
  ASSERT_EQ(e.create("Global\\smoke", EventReset::automatic, false, &existed), Status::ok);
  EXPECT_FALSE(existed);
  Event e2;
  ASSERT_EQ(e2.create("Global\\smoke", EventReset::automatic, false, &existed), Status::ok);
  EXPECT_TRUE(existed);
  EXPECT_EQ(e.wait(10).status, WaitStatus::timeout);
  e2.set();
  EXPECT_EQ(e.wait(10).status, WaitStatus::signaled);
  Mutex m;
  ASSERT_EQ(m.create("Global\\m"), Status::ok);
  EXPECT_EQ(m.lock().status, WaitStatus::signaled);
  EXPECT_EQ(m.lock().status, WaitStatus::signaled);
  EXPECT_EQ(m.lockCount(), 2u);
  EXPECT_TRUE(m.unlock());
  EXPECT_TRUE(m.unlock());
  EXPECT_FALSE(m.unlock());
  SharedMemory shm;
  ASSERT_EQ(shm.create("Global\\block", 10920, &existed), Status::ok);
  EXPECT_EQ(shm.size(), 10920u);
  Semaphore s;
  ASSERT_EQ(s.create("sem", 1, 2), Status::ok);
  WaitResult r = waitAny({&e, &s}, 0);
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 1u);
}

}  // namespace
}  // namespace zel::platform

// ---- Behaviour of one process's handles -----------------------------------------------

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <semaphore>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/object_folder.h"
#include "platform/object_name.h"
#include "platform/registry.h"
#include "platform/service_status.h"
#include "platform_test_util.h"

namespace zel::platform {
namespace {

TEST(ObjectNames, OneMappingWithOnlySlashAndEscapeEscaped) {
  const std::string ns = objectNamespace();
  const std::string user = ns + ".u" + std::to_string(geteuid()) + ".";
  const struct {
    std::string name;
    std::string mapped;
  } cases[] = {
      {"Global\\KelvarinCommandReply", ns + ".g.KelvarinCommandReply"},
      {"Global\\Kelvarin Sensors,Inc. SystemWideLONG:x", ns + ".g.Kelvarin Sensors,Inc. SystemWideLONG:x"},
      {"Global\\a/b%c", ns + ".g.a%2Fb%25c"},
      {"Global\\../x", ns + ".g...%2Fx"},  // never a path: no '/' survives
      {"GPIOMutex", user + "GPIOMutex"},
      {"Kelvarin_init_seg\\SuspendResumeMutex", user + "Kelvarin_init_seg\\SuspendResumeMutex"},
  };
  for (const auto& c : cases) {
    std::string mapped;
    ASSERT_EQ(mapObjectName(c.name, &mapped), Status::ok) << c.name;
    EXPECT_EQ(mapped, c.mapped);
  }
  std::string mapped;
  for (const std::string& bad : {std::string(), std::string("Global\\"), std::string("a\0b", 3),
                                 std::string(300, 'n')})
    EXPECT_EQ(mapObjectName(bad, &mapped), Status::invalidArgument) << bad.size();
}

TEST(NamedObjectRules, KindsAndOpenOnly) {
  test::ErrorLines errors;
  Event e;
  Mutex m;
  Semaphore s;
  SharedMemory shm;
  EXPECT_EQ(e.open("Global\\absent"), Status::notFound);
  EXPECT_EQ(m.open("Global\\absent"), Status::notFound);
  EXPECT_EQ(s.open("Global\\absent"), Status::notFound);
  EXPECT_EQ(shm.open("Global\\absent", 0), Status::notFound);
  EXPECT_FALSE(e.isValid());
  ASSERT_EQ(e.create("Global\\kind", EventReset::manual, false), Status::ok);
  EXPECT_EQ(m.create("Global\\kind"), Status::wrongKind);
  EXPECT_EQ(s.open("Global\\kind"), Status::wrongKind);
  EXPECT_EQ(shm.create("Global\\kind", 16), Status::wrongKind);
  EXPECT_TRUE(errors.contains("another kind"));
  EXPECT_EQ(s.create("Global\\s", 2, 1), Status::invalidArgument);
  EXPECT_EQ(s.create("Global\\s", -1, 1), Status::invalidArgument);
  EXPECT_EQ(s.createLocal(0, 0), Status::invalidArgument);
  EXPECT_EQ(shm.create("Global\\zero", 0), Status::invalidArgument);
  // An existing event keeps its own kind and state.
  Event again;
  bool existed = false;
  ASSERT_EQ(again.create("Global\\kind", EventReset::automatic, true, &existed), Status::ok);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(again.isSet());
  again.set();
  EXPECT_EQ(e.wait(0).status, WaitStatus::signaled);
  EXPECT_EQ(e.wait(0).status, WaitStatus::signaled);  // still manual: it stays set
}

TEST(MutexRules, RecursionIsCountedAtTheObjectAndOnlyTheOwnerReleases) {
  Mutex a, b;
  ASSERT_EQ(a.create("Global\\rec"), Status::ok);
  ASSERT_EQ(b.create("Global\\rec"), Status::ok);
  ASSERT_EQ(a.lock(0).status, WaitStatus::signaled);
  ASSERT_EQ(b.lock(0).status, WaitStatus::signaled);  // same thread: one more level
  EXPECT_EQ(a.lockCount(), 2u);
  EXPECT_EQ(b.lockCount(), 2u);
  std::thread other([&] {
    EXPECT_EQ(b.lock(0).status, WaitStatus::timeout);
    EXPECT_FALSE(a.unlock());  // not the owner: nothing changes
    EXPECT_EQ(a.lockCount(), 0u);
  });
  other.join();
  EXPECT_EQ(a.lockCount(), 2u);
  EXPECT_TRUE(b.unlock());
  EXPECT_TRUE(a.unlock());
  EXPECT_FALSE(a.unlock());
  EXPECT_EQ(a.ownerThread(), 0u);
  std::thread taker([&] {
    EXPECT_EQ(a.lock(0).status, WaitStatus::signaled);
    EXPECT_TRUE(a.unlock());
  });
  taker.join();
}

TEST(MutexRules, ThreadThatDiesOwningItAbandonsIt) {
  for (bool named : {true, false}) {
    Mutex m;
    ASSERT_EQ(named ? m.create("Global\\dies") : m.createLocal(), Status::ok);
    std::thread owner([&] {
      ASSERT_EQ(m.lock(0).status, WaitStatus::signaled);
    });
    owner.join();
    const WaitResult r = m.lock(5000);
    EXPECT_EQ(r.status, WaitStatus::abandoned) << named;
    EXPECT_EQ(m.lockCount(), 1u);
    EXPECT_TRUE(m.unlock());
  }
}

TEST(MutexRules, ClosingAHeldMutexLeavesTheProcessSound) {
  // The held mutex's memory stays in the owner's robust list: freeing it would crash the
  // next lock of any robust mutex by this thread.
  for (int round = 0; round < 3; ++round) {
    Mutex held, local;
    ASSERT_EQ(held.create("Global\\held." + std::to_string(round)), Status::ok);
    ASSERT_EQ(local.createLocal(), Status::ok);
    ASSERT_TRUE(held.lock(0).acquired());
    ASSERT_TRUE(local.lock(0).acquired());
  }
  Mutex next;
  ASSERT_EQ(next.create("Global\\next"), Status::ok);
  EXPECT_EQ(next.lock(0).status, WaitStatus::signaled);
  EXPECT_TRUE(next.unlock());
}

TEST(EventRules, WaitingForANewerGenerationIgnoresTheState) {
  // An event that stays set (nobody resets it) ends a wait for a newer generation only when
  // it is set again, for each waiter that last saw the older one; a second handle of the name
  // shares the count.
  Event e, other;
  ASSERT_EQ(e.create("Global\\generations", EventReset::manual, false), Status::ok);
  ASSERT_EQ(other.create("Global\\generations", EventReset::manual, false), Status::ok);
  const WaitableObject* objects[1] = {&e};
  uint32_t seen = e.generation();
  EXPECT_EQ(waitAnyNewer(objects, &seen, 1, 0).status, WaitStatus::timeout);
  other.set();
  EXPECT_EQ(e.generation(), seen + 1);
  EXPECT_EQ(waitAnyNewer(objects, &seen, 1, 0).status, WaitStatus::signaled);
  // Set again while set: still one more generation.
  other.set();
  EXPECT_EQ(e.generation(), seen + 2);
  seen = e.generation();
  EXPECT_TRUE(e.isSet());
  EXPECT_EQ(waitAnyNewer(objects, &seen, 1, 0).status, WaitStatus::timeout);
  EXPECT_EQ(e.wait(0).status, WaitStatus::signaled) << "a plain wait still sees the state";

  // A sleeping waiter wakes at the next set; the index names the object that moved.
  Event quiet;
  ASSERT_EQ(quiet.createLocal(EventReset::manual, false), Status::ok);
  const WaitableObject* both[2] = {&quiet, &e};
  const uint32_t since[2] = {quiet.generation(), seen};
  std::atomic<int> tid{0};
  WaitResult result{WaitStatus::failed, 9};
  std::thread waiter([&] {
    tid.store(zel::test::threadId());
    result = waitAnyNewer(both, since, 2, 10000);
  });
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(zel::test::waitUntilSleepingInWait(tid.load()));
  other.set();
  waiter.join();
  EXPECT_EQ(result.status, WaitStatus::signaled);
  EXPECT_EQ(result.index, 1u);

  Event automatic;
  ASSERT_EQ(automatic.createLocal(EventReset::automatic, false), Status::ok);
  automatic.set();
  EXPECT_EQ(automatic.generation(), 0u);
}

TEST(EventRules, SetThenResetAtOnceReleasesEveryoneAlreadyWaiting) {
  // One set and reset, with every waiter asleep in its wait first: an event that let one
  // waiter through per set would leave the others asleep.
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Event e;
    ASSERT_EQ(named ? e.create("Global\\pulse", EventReset::manual, false)
                    : e.createLocal(EventReset::manual, false),
              Status::ok);
    constexpr int kThreads = 4;
    std::atomic<int> tids[kThreads] = {};
    std::atomic<int> woken{0};
    std::counting_semaphore<kThreads> back{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        tids[i].store(zel::test::threadId());
        if (e.wait(kInfinite).status == WaitStatus::signaled) woken.fetch_add(1);
        back.release();
      });
    for (auto& tid : tids) {
      while (tid.load() == 0) std::this_thread::yield();
      ASSERT_TRUE(zel::test::waitUntilSleepingInWait(tid.load()));
    }
    e.set();
    e.reset();
    int returned = 0;
    while (returned < kThreads && back.try_acquire_for(std::chrono::seconds(5))) ++returned;
    EXPECT_EQ(returned, kThreads) << "waiters left asleep by one set and reset";
    EXPECT_EQ(woken.load(), returned);
    EXPECT_FALSE(e.isSet());
    // Waiters left behind by a faulty event still have to end before the threads are joined.
    while (returned < kThreads) {
      e.set();
      if (back.try_acquire_for(std::chrono::milliseconds(100))) ++returned;
    }
    for (auto& t : threads) t.join();
  }
}

TEST(SemaphoreRules, CountsStayWithinTheirLimits) {
  Semaphore s;
  ASSERT_EQ(s.createLocal(1, 3), Status::ok);
  int32_t previous = -1;
  EXPECT_EQ(s.release(2, &previous), Status::ok);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(s.release(1), Status::limitExceeded);
  EXPECT_EQ(s.count(), 3);
  EXPECT_EQ(s.release(0), Status::invalidArgument);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.wait(0).status, WaitStatus::signaled);
  EXPECT_EQ(s.wait(0).status, WaitStatus::timeout);
}

TEST(WaitRules, LowestSignalledIndexAndBadArguments) {
  test::ErrorLines errors;
  Event a, b;
  Semaphore s;
  ASSERT_EQ(a.createLocal(EventReset::automatic, false), Status::ok);
  ASSERT_EQ(b.createLocal(EventReset::automatic, true), Status::ok);
  ASSERT_EQ(s.createLocal(1, 1), Status::ok);
  WaitResult r = waitAny({&a, &b, &s}, 0);
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_TRUE(s.count() == 1);  // only the one that ended the wait was taken
  r = waitAny({&a, &b, &s}, 0);
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(waitAny({&a, &b, &s}, 0).status, WaitStatus::timeout);
  Event invalid;
  EXPECT_EQ(waitAny({&a, &invalid}, 0).status, WaitStatus::failed);
  EXPECT_EQ(waitAny(nullptr, 0, 0).status, WaitStatus::failed);
  std::vector<const WaitableObject*> many(kMaxWaitObjects + 1, &a);
  EXPECT_EQ(waitAny(many.data(), many.size(), 0).status, WaitStatus::failed);
  EXPECT_TRUE(errors.contains("invalid handle"));
}

TEST(WaitRules, WaitAnyWorksOnKernelsWithoutMultiWait) {
  // The first multi-object sleep reports what an old kernel says; from then on the wait
  // falls back to short sleeps on the first object and keeps looking at all of them.
  Event first, second;
  ASSERT_EQ(first.create("Global\\nowaitv.0", EventReset::automatic, false), Status::ok);
  ASSERT_EQ(second.create("Global\\nowaitv.1", EventReset::manual, false), Status::ok);
  injectSyscallFault(Syscall::futexWait, 1, ENOSYS);
  // The set comes once the wait sleeps in its fallback (the failed multi-object sleep made no
  // system call).
  const int waiter = zel::test::threadId();
  std::thread setter([&] {
    EXPECT_TRUE(zel::test::waitUntilSleepingInWait(waiter));
    second.set();
  });
  const WaitResult r = waitAny({&first, &second}, 20000);
  setter.join();
  clearSyscallFaults();
  EXPECT_EQ(r.status, WaitStatus::signaled);
  EXPECT_EQ(r.index, 1u);
  second.reset();
  EXPECT_EQ(waitAny({&first, &second}, 30).status, WaitStatus::timeout);
}

TEST(SharedMemoryRules, ZeroFilledSharedAndNeverResized) {
  SharedMemory a, b, c;
  bool existed = true;
  ASSERT_EQ(a.create("Global\\blk", 10920, &existed), Status::ok);
  EXPECT_FALSE(existed);
  const auto* bytes = static_cast<const uint8_t*>(a.data());
  EXPECT_EQ(std::count(bytes, bytes + a.size(), 0), 10920);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 4096, 0u);
  ASSERT_EQ(b.open("Global\\blk", 0), Status::ok);
  EXPECT_EQ(b.size(), 10920u);
  static_cast<char*>(b.data())[10919] = 7;
  EXPECT_EQ(bytes[10919], 7);
  // Asking for more than exists is an error; nothing is mapped, nothing grows.
  EXPECT_EQ(c.open("Global\\blk", 16320), Status::sizeMismatch);
  EXPECT_EQ(c.create("Global\\blk", 16320), Status::sizeMismatch);
  EXPECT_FALSE(c.isValid());
  ASSERT_EQ(c.create("Global\\blk", 100, &existed), Status::ok);
  EXPECT_TRUE(existed);
  EXPECT_EQ(c.size(), 10920u);
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

TEST(NamedObjectTrust, OwnerAndModeAreChecked) {
  test::ErrorLines errors;
  Event e;
  ASSERT_EQ(e.create("Global\\trust", EventReset::manual, false), Status::ok);
  const std::string path = test::objectPath("Global\\trust");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every descriptor of the layer is close-on-exec: started programs inherit none.
  for (int fd : openDescriptors()) {
    char link[256] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(proc.c_str(), link, sizeof link - 1) > 0 && std::string(link) == path) {
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  Event other;
  {
    // An object the service account does not own is refused by open-only.
    test::ScopedEnv account("ZEL_SERVICE_ACCOUNT", std::to_string(geteuid() + 4242).c_str());
    EXPECT_EQ(other.open("Global\\trust"), Status::untrusted);
  }
  EXPECT_EQ(other.open("Global\\trust"), Status::ok);
  other.close();
  // Anything granted to others makes the object untrusted for every opener.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  Event third;
  EXPECT_EQ(third.open("Global\\trust"), Status::untrusted);
  EXPECT_TRUE(errors.contains("grants access to others"));
  {
    test::ScopedEnv group("ZEL_OBJECT_GROUP", std::to_string(getegid()).c_str());
    Event g;
    ASSERT_EQ(g.create("Global\\grouped", EventReset::manual, false), Status::ok);
    ASSERT_EQ(stat(test::objectPath("Global\\grouped").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
  }
}

// Without ZEL_SERVICE_ACCOUNT, open-only trusts the account the service is registered under
// (the current user when the registration names none); the setting still overrides it.
TEST(NamedObjectTrust, OpenOnlyTrustsTheRegisteredAccount) {
  test::ErrorLines errors;
  test::ScopedEnv noSetting("ZEL_SERVICE_ACCOUNT", nullptr);
  ServiceStatusBoard& board = serviceStatusBoard();
  const std::string me = std::to_string(geteuid());
  const std::string other = std::to_string(geteuid() + 4242);
  struct Case {
    const char* what;
    std::string owner;       // the object file's owner ("" leaves it ours)
    std::string registered;  // the registration's account ("" names none)
    const char* setting;     // ZEL_SERVICE_ACCOUNT, or null
    Status expected;
  };
  std::vector<Case> cases = {
      {"registered as the owner", "", me, nullptr, Status::ok},
      {"registered as another account", "", other, nullptr, Status::untrusted},
      {"registered as an account that does not exist", "", "no-such-account-zel", nullptr, Status::untrusted},
      {"no account registered: the current user", "", "", nullptr, Status::ok},
      {"the setting overrides the registration", "", other, me.c_str(), Status::ok},
  };
  // Objects of an account other than the caller's need root to make.
  if (geteuid() == 0) {
    cases.push_back({"another account's object, registered as it", other, other, nullptr, Status::ok});
    cases.push_back({"another account's object, no account registered", other, "", nullptr, Status::untrusted});
    cases.push_back({"another account's object, the setting names us", other, other, me.c_str(), Status::untrusted});
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Global\\registered." + std::to_string(round++);
    Event made;
    ASSERT_EQ(made.create(name, EventReset::manual, false), Status::ok);
    if (!c.owner.empty()) {
      ASSERT_EQ(chown(test::objectPath(name).c_str(), static_cast<uid_t>(std::stoul(c.owner)), static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(board.registerService(kObjectFolderService, "/usr/sbin/zelFPService", c.registered), 0u);
    test::ScopedEnv setting("ZEL_SERVICE_ACCOUNT", c.setting);
    Event opened;
    EXPECT_EQ(opened.open(name), c.expected);
  }
  RegistryKey key;
  ASSERT_EQ(Registry::Default().openKey(RegistryRoot::localMachine, serviceRegistryPath(kObjectFolderService), &key),
            Status::ok);
  key.deleteValue("ImagePath");
  key.deleteValue("ObjectName");
}

TEST(NamedObjectFaults, FileSystemWithoutUnnamedFilesStillWorks) {
  // The second open (after the look for an existing name: the unnamed file) fails as on a
  // file system without O_TMPFILE.
  injectSyscallFault(Syscall::open, 2, EOPNOTSUPP);
  SharedMemory shm;
  bool existed = true;
  ASSERT_EQ(shm.create("Global\\notmp", 4096, &existed), Status::ok);
  clearSyscallFaults();
  EXPECT_FALSE(existed);
  static_cast<char*>(shm.data())[0] = 5;
  SharedMemory other;
  ASSERT_EQ(other.open("Global\\notmp", 4096), Status::ok);
  EXPECT_EQ(static_cast<char*>(other.data())[0], 5);
  // Only the object's own file is left in the folder.
  for (const std::string& file : test::objectFiles())
    EXPECT_EQ(file.find(".tmp."), std::string::npos) << file;
}

TEST(NamedObjectFaults, EveryFailingStepReportsAndLeaksNothing) {
  test::ErrorLines errors;
  const size_t fdsBefore = openDescriptors().size();
  const Syscall calls[] = {Syscall::open, Syscall::ftruncate, Syscall::fstat, Syscall::mmap,
                           Syscall::lock, Syscall::link};
  int round = 0;
  for (Syscall call : calls) {
    for (int nth = 1; nth <= 3; ++nth) {
      const std::string name = "Global\\fault." + std::to_string(round++);
      test::ErrorLines::clear();
      injectSyscallFault(call, nth, EIO);
      SharedMemory shm;
      const Status s = shm.create(name, 64);
      clearSyscallFaults();
      if (s != Status::ok) {
        EXPECT_FALSE(shm.isValid());
        EXPECT_FALSE(test::ErrorLines::get().empty()) << static_cast<int>(call) << " " << nth;
        EXPECT_NE(access(test::objectPath(name).c_str(), F_OK), 0);
      }
      shm.close();
      EXPECT_EQ(openDescriptors().size(), fdsBefore) << static_cast<int>(call) << " " << nth;
      // The name is usable at once afterwards.
      SharedMemory again;
      EXPECT_EQ(again.create(name, 64), Status::ok);
    }
  }
}

}  // namespace
}  // namespace zel::platform
