// SPDX-License-Identifier: LGPL-2.1-or-later
// Process facts, per-user folders, the debug output channel and the clocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "platform_test_util.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

// lstat looks at the path itself, so a link reports its own mode and not its target's. If lstat
// fails, the zeroed st gives mode 0, which matches none of the modes the tests expect.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every mode here is set or checked explicitly, and ErrorLines records from before the first call
// so that the refusal further down can be matched by its message.
TEST(PrivateFolder, MadeOwnerOnlyAndNeverThroughALink) {
  const fs::path base = fs::path(zel::test::scratchDir()) / "private";
  test::ErrorLines errors;
  // New folders and parents: 0700 whatever the umask.
  const mode_t oldMask = umask(0);
  // With the umask at 0 the 0700 has to come from the function: under a umask of 077 even a folder
  // made with 0777 would look private. The trailing slash must not upset the walk over the parts,
  // and both missing levels are made in one call.
  ASSERT_EQ(createPrivateFolder((base / "a" / "b" / "").string()), Status::ok);
  umask(oldMask);
  EXPECT_EQ(modeOf(base / "a"), 0700u);
  EXPECT_EQ(modeOf(base / "a" / "b"), 0700u);
  // An existing folder that others may read is made private; its parents stay as they are.
  fs::create_directories(base / "open" / "data");
  // chmod is not filtered by the umask, while create_directories is, so the starting modes are
  // exact on any machine.
  chmod((base / "open").c_str(), 0755);
  chmod((base / "open" / "data").c_str(), 0777);
  ASSERT_EQ(createPrivateFolder((base / "open" / "data").string()), Status::ok);
  EXPECT_EQ(modeOf(base / "open" / "data"), 0700u);
  // Only the last folder is tightened. A parent that already exists may be shared with others, so
  // its 0755 must survive.
  EXPECT_EQ(modeOf(base / "open"), 0755u);
  // A link in the last place is refused and its target left alone.
  fs::create_directories(base / "target");
  chmod((base / "target").c_str(), 0755);
  fs::create_directory_symlink(base / "target", base / "link");
  EXPECT_EQ(createPrivateFolder((base / "link").string()), Status::untrusted);
  // Had the link been followed, the target would have gone from 0755 to 0700.
  EXPECT_EQ(modeOf(base / "target"), 0755u);
  EXPECT_TRUE(errors.contains("a link or not a folder"));
  // So is a file.
  std::ofstream(base / "file") << "x";
  EXPECT_NE(createPrivateFolder((base / "file").string()), Status::ok);
  // Here the file stands where a parent folder would be needed. The status is left open, as it is
  // one line above; only the refusal counts.
  EXPECT_NE(createPrivateFolder((base / "file" / "below").string()), Status::ok);
  EXPECT_EQ(createPrivateFolder(""), Status::invalidArgument);
}

// Each ScopedEnv puts the old value back at the end of its scope, so the absolute paths of the
// first block are gone before the fallback is tried.
TEST(UserFolders, FollowTheXdgRules) {
  {
    test::ScopedEnv data("XDG_DATA_HOME", "/somewhere/data");
    test::ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(userDataFolder(), "/somewhere/data");
    EXPECT_EQ(userConfigFolder(), "/somewhere/config");
  }
  test::ScopedEnv home("HOME", "/home/tester");
  // Both values are set, not removed: the variable exists but holds no absolute path, and the
  // folders must then be derived from HOME.
  for (const char* ignored : {"", "relative/dir"}) {
    test::ScopedEnv data("XDG_DATA_HOME", ignored);
    test::ScopedEnv config("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(userDataFolder(), "/home/tester/.local/share");
    EXPECT_EQ(userConfigFolder(), "/home/tester/.config");
  }
}

// The ids are compared with what the system calls report, and the clocks are checked by how far
// they move over one short sleep.
TEST(ProcessFacts, IdsPathAndClocks) {
  EXPECT_EQ(processId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(threadId(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(executablePath(), zel::test::selfExecutable());
  EXPECT_EQ(executableName(), fs::path(zel::test::selfExecutable()).filename().string());
  EXPECT_EQ(performanceFrequency(), 1000000000ull);
  const uint64_t t0 = tickCount64();
  const uint64_t c0 = performanceCounter();
  sleepMs(5);
  // Only lower bounds are checked, since a busy machine may sleep longer. At 1000000000 counts a
  // second, 5 ms is 5000000 counts of the performance counter.
  EXPECT_GE(tickCount64() - t0, 5u);
  EXPECT_GE(performanceCounter() - c0, 5000000u);
}

// Writes one line to the default debug output channel.
ZEL_TEST_HELPER(debug_line) {
  debugOutput("debug line from the helper\n");
  return 0;
}

// The channel is chosen through the environment of a helper process, so each case starts afresh
// and this process's own output is not redirected. The last part swaps the sink inside this
// process instead.
TEST(DebugOutput, SettingChoosesTheSinkAndFilesArePrivate) {
  const fs::path dir = fs::path(zel::test::scratchDir()) / "debug";
  fs::create_directories(dir);
  const std::string file = (dir / "out.txt").string();
  // Child processes inherit the umask, so 0 here means the 0600 checked below is asked for by the
  // code that creates the file.
  const mode_t oldMask = umask(0);
  EXPECT_EQ(zel::test::runHelper("debug_line", {}, {{"ZEL_DEBUG_OUTPUT", file}}), 0);
  // The second run finds the file already there. Both lines must be in it afterwards, which fails
  // if the file is truncated on opening.
  EXPECT_EQ(zel::test::runHelper("debug_line", {}, {{"ZEL_DEBUG_OUTPUT", file}}), 0);
  umask(oldMask);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "debug line from the helper\ndebug line from the helper\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // A link planted at the path is not followed.
  const std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "planted");
  // The helper still exits with 0: a refused output file must not make the program fail.
  EXPECT_EQ(zel::test::runHelper("debug_line", {}, {{"ZEL_DEBUG_OUTPUT", (dir / "planted").string()}}), 0);
  std::ifstream v(victim);
  std::stringstream kept;
  kept << v.rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  // Nor does a FIFO there hold the program up: the text goes to stderr instead.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nobody reads from this FIFO, and an ordinary open for writing would wait for a reader.
  EXPECT_EQ(zel::test::runHelper("debug_line", {}, {{"ZEL_DEBUG_OUTPUT", (dir / "fifo").string()}}, 10000), 0);

  RecordingDebugOutput recorder;
  // The recorder is a local object, so the previous sink has to be back in place before the test
  // ends. Otherwise later output would go to a destroyed object.
  DebugOutputSink* previous = setDebugOutputSink(&recorder);
  debugOutput("one\n");
  debugOutput("two\n");
  setDebugOutputSink(previous);
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"one\n", "two\n"}));
}

}  // namespace
}  // namespace zel::platform

#include <fcntl.h>

#include "platform/private_append_file.h"
#include "platform/regular_file.h"
#include "platform/syscall_faults.h"

namespace zel::platform {
namespace {

// Goes from a new file to an existing one with loose rights, and then to the paths that must be
// refused with a definite errno.
TEST(PrivateAppendFile, AppendsOwnerOnlyAndRefusesWhatIsNotAPlainFile) {
  const fs::path dir = fs::path(zel::test::scratchDir()) / "append";
  fs::create_directories(dir);
  const std::string path = (dir / "VTrace.out").string();
  // Starts at -1 so that the 0 expected after a successful open shows that the call itself stored
  // it.
  int error = -1;
  const mode_t oldMask = umask(0);
  // The first pass creates the file and the second opens it again, so the text read back proves
  // appending.
  for (const char* line : {"first\n", "second\n"}) {
    std::FILE* f = openPrivateAppendFile(path, &error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_EQ(error, 0);
    std::fputs(line, f);
    std::fclose(f);
  }
  umask(oldMask);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nsecond\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // An older file that others could read is made private.
  chmod(path.c_str(), 0644);
  std::FILE* f = openPrivateAppendFile(path, &error);
  ASSERT_NE(f, nullptr);
  // Close-on-exec keeps the open file from leaking into programs this process starts.
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  std::fclose(f);
  EXPECT_EQ(modeOf(path), 0600u);

  const std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "keep";
  chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The errno tells the caller why the path was refused: a link gives ELOOP, a folder EISDIR, a
  // FIFO EINVAL, and a missing parent ENOENT, as parents are not created here.
  const struct {
    std::string path;
    int error;
  } refused[] = {{(dir / "link").string(), ELOOP},
                 {(dir / "folder").string(), EISDIR},
                 {(dir / "fifo").string(), EINVAL},
                 {(dir / "missing" / "x").string(), ENOENT},
                 {"", ENOENT}};
  for (const auto& c : refused) {
    error = 0;
    EXPECT_EQ(openPrivateAppendFile(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  // The function tightens existing files to 0600, so an unchanged 0644 shows that it did not reach
  // the victim through the link.
  EXPECT_EQ(modeOf(victim), 0644u);
  // Giving a file to another account needs root. Root could open such a file, so the EPERM comes
  // from an ownership check and not from the file's rights.
  if (geteuid() == 0) {
    const std::string foreign = (dir / "foreign").string();
    std::ofstream(foreign) << "x";
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(openPrivateAppendFile(foreign, &error), nullptr);
    EXPECT_EQ(error, EPERM);
  }
}

// Unlike the append and create functions, this one accepts a link, as long as it leads to a
// regular file.
TEST(RegularFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
  const fs::path dir = fs::path(zel::test::scratchDir()) / "regular";
  fs::create_directories(dir);
  const std::string path = (dir / "capture.zel").string();
  std::ofstream(path) << "line\n";
  fs::create_symlink(path, dir / "link");
  for (const std::string& readable : {path, (dir / "link").string()}) {
    int error = -1;
    std::FILE* f = openRegularFile(readable, &error);
    ASSERT_NE(f, nullptr) << readable;
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    // The returned stream must be in blocking mode, whatever flags were used to open a FIFO
    // without waiting.
    EXPECT_FALSE(fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
    char text[8] = {};
    EXPECT_EQ(std::fgets(text, sizeof text, f), text);
    EXPECT_STREQ(text, "line\n");
    std::fclose(f);
  }
  // A FIFO without a writer would block an ordinary open for ever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // A folder gives EINVAL here, where openPrivateAppendFile gives EISDIR.
  const struct {
    std::string path;
    int error;
  } refused[] = {{(dir / "fifo").string(), EINVAL},
                 {(dir / "folder").string(), EINVAL},
                 {(dir / "missing").string(), ENOENT}};
  for (const auto& c : refused) {
    int error = 0;
    EXPECT_EQ(openRegularFile(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  // The same path opened well above, so the failure can only come from the injected fault. It must
  // reach the caller as EIO, and the fault is cleared so that later tests do not meet it.
  injectSyscallFault(Syscall::fstat, 1, EIO);
  int error = 0;
  EXPECT_EQ(openRegularFile(path, &error), nullptr);
  EXPECT_EQ(error, EIO);
  clearSyscallFaults();
}

}  // namespace
}  // namespace zel::platform

#include <sys/wait.h>

namespace zel::platform {
namespace {

// An id remembered from before the fork would be wrong in the child, so both ids are compared
// there with the system's answer and with the parent's.
TEST(ProcessFacts, ForkedChildHasItsOwnIds) {
  const uint32_t parentPid = processId();
  const uint32_t parentTid = threadId();
  const pid_t child = fork();
  if (child == 0) {
    const bool fresh = processId() == static_cast<uint32_t>(getpid()) && processId() != parentPid &&
                       threadId() == static_cast<uint32_t>(gettid()) && threadId() != parentTid;
    // The child reports through its exit code because failures recorded in its copy of the test
    // state never reach the parent. _exit also skips the exit handlers and buffered output
    // inherited from the parent.
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(processId(), parentPid);
}

}  // namespace
}  // namespace zel::platform

#include "platform/private_file.h"

namespace zel::platform {
namespace {

// Creation has to replace a plain file with a new one, not empty it in place, and must leave links
// and folders as they are.
TEST(PrivateFile, CreatedOwnerOnlyReplacingOnlyPlainFiles) {
  const fs::path dir = fs::path(zel::test::scratchDir()) / "privfile";
  fs::create_directories(dir);
  const std::string path = (dir / "capture.zel").string();
  int error = -1;
  const mode_t oldMask = umask(0);
  std::FILE* f = createPrivateFile(path, &error);
  umask(oldMask);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  std::fputs("new", f);
  std::fclose(f);
  EXPECT_EQ(modeOf(path), 0600u);
  // An existing file, even one others could read, is replaced by a new private one; a reader
  // holding the old one keeps its content.
  chmod(path.c_str(), 0644);
  // Opened before the replacement and read only after it. If the file were rewritten in place,
  // this reader would see "newer" and not "new".
  std::ifstream reader(path);
  f = createPrivateFile(path, &error);
  ASSERT_NE(f, nullptr);
  std::fputs("newer", f);
  std::fclose(f);
  EXPECT_EQ(modeOf(path), 0600u);
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "new");

  const std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "link");
  fs::create_directory(dir / "folder");
  // A missing folder is an error here too; only the file itself is created.
  const struct {
    std::string path;
    int error;
  } refused[] = {{(dir / "link").string(), ELOOP},
                 {(dir / "folder").string(), EINVAL},
                 {(dir / "missing" / "x").string(), ENOENT},
                 {"", ENOENT}};
  for (const auto& c : refused) {
    error = 0;
    EXPECT_EQ(createPrivateFile(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  std::ifstream v(victim);
  std::stringstream kept;
  kept << v.rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  // Putting a new file over the name would have spared the victim but destroyed the link, so both
  // are checked.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

}  // namespace
}  // namespace zel::platform

namespace zel::platform {
namespace {

// The descriptor used for reading the folder is counted as well. It is there in every count, so
// two counts can be compared but one alone is one too high.
size_t openDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ProcessFacts, EffectiveUserOfARunningProcessOnly) {
  // A value the call must overwrite on success. It is set again below to show that a failed call
  // leaves the output alone.
  uint32_t uid = 4242;
  ASSERT_TRUE(processEffectiveUid(processId(), &uid));
  EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(effectiveUserId(), static_cast<uint32_t>(geteuid()));
  // A reaped child's id names no process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, the ended child stays as a zombie and its id still names a process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  uid = 4242;
  EXPECT_FALSE(processEffectiveUid(static_cast<uint32_t>(child), &uid));
  EXPECT_EQ(uid, 4242u);
  EXPECT_FALSE(processEffectiveUid(0, &uid));
}

// The three functions share one signature, so a table of function pointers runs the same check on
// each of them.
TEST(FileStreams, AStreamThatCannotBeMadeLeavesNoDescriptor) {
  const fs::path dir = fs::path(zel::test::scratchDir()) / "streams";
  fs::create_directories(dir);
  const std::string existing = (dir / "existing").string();
  std::ofstream(existing) << "line\n";
  const std::string created = (dir / "created").string();
  const struct {
    const char* name;
    std::FILE* (*open)(const std::string&, int*);
    std::string path;
  } openers[] = {{"regular", openRegularFile, existing},
                 {"append", openPrivateAppendFile, existing},
                 {"private", createPrivateFile, created}};
  for (const auto& c : openers) {
    SCOPED_TRACE(c.name);
    const size_t before = openDescriptorCount();
    // By the time fdopen runs the file is already open. Failing just there catches a function that
    // returns without closing the descriptor.
    injectSyscallFault(Syscall::fdopen, 1, ENOMEM);
    int error = 0;
    EXPECT_EQ(c.open(c.path, &error), nullptr);
    clearSyscallFaults();
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(openDescriptorCount(), before);
  }
  // A new private file is not left behind half made.
  EXPECT_FALSE(fs::exists(created));
}

}  // namespace
}  // namespace zel::platform
