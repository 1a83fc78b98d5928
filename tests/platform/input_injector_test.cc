// SPDX-License-Identifier: LGPL-2.1-or-later
// Input injection: the record backend's lines, the choice of backend, and the uinput device
// (skipped where /dev/uinput cannot be opened).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/input_injector.h"
#include "support/test_support.h"

namespace zel::platform {
namespace {

// Opens the file afresh on each call, so it sees what has reached the file while the injector
// still holds it. A file that cannot be opened gives an empty list, not an error.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The order matters: the literal strings in the record test match these inputs one by one, so an
// input added here needs its line there. Both wheels turn in both directions, which covers the
// sign.
const std::vector<MouseInput> kInputs = {
    MouseInput::down(MouseButton::left),  MouseInput::up(MouseButton::left),
    MouseInput::down(MouseButton::right), MouseInput::up(MouseButton::middle),
    MouseInput::wheelTurn(120),           MouseInput::wheelTurn(-120),
    MouseInput::horizontalTurn(120),      MouseInput::horizontalTurn(-240),
};

TEST(RecordInjector, WritesOneLinePerInputAsItIsSent) {
  const std::string path = test::scratchDir() + "/inputs.txt";
  auto injector = openRecordInjector(path);
  ASSERT_NE(injector, nullptr);
  EXPECT_STREQ(injector->backendName(), "record");
  EXPECT_TRUE(injector->supportsHorizontalWheel());
  std::vector<std::string> expected;
  for (const MouseInput& input : kInputs) {
    EXPECT_EQ(injector->send(input), 1u);
    expected.push_back(recordLine(input));
    EXPECT_EQ(readLines(path), expected);  // each line is there once its send returns
  }
  // The loop takes its expected lines from recordLine itself, so it shows only that file and
  // formatter agree. This list pins the wording, for example wheelTurn(-120) as "wheel -120".
  EXPECT_EQ(expected, (std::vector<std::string>{"left down", "left up", "right down", "middle up", "wheel 120",
                                                "wheel -120", "hwheel 120", "hwheel -240"}));
}

TEST(RecordInjector, RefusesALinkAtItsPath) {
  const std::string target = test::scratchDir() + "/elsewhere.txt";
  const std::string link = test::scratchDir() + "/link.txt";
  // The target exists before the link is made, so the refusal cannot come from a dangling link.
  std::ofstream(target) << "";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Starts as ok so that the check below proves the failed open wrote a status.
  Status status = Status::ok;
  EXPECT_EQ(openRecordInjector(link, &status), nullptr);
  EXPECT_NE(status, Status::ok);
}

TEST(InputInjectorChoice, FollowsTheEnvironment) {
  const std::string file = test::scratchDir() + "/chosen.txt";
  struct Row {
    const char* forced;  // null: unset
    bool withFile;
    const char* backend;
  };
  const Row rows[] = {
      {"none", true, "none"},
      {"record", true, "record"},
      {"record", false, "none"},  // nowhere to record to
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.forced ? row.forced : "unset") << (row.withFile ? " with file" : ""));
    // Each row sets or removes both variables, so nothing carries over from the row before.
    if (row.forced) setenv("ZEL_INPUT_INJECTION", row.forced, 1); else unsetenv("ZEL_INPUT_INJECTION");
    if (row.withFile) setenv("ZEL_INPUT_RECORD_FILE", file.c_str(), 1); else unsetenv("ZEL_INPUT_RECORD_FILE");
    auto injector = chooseInputInjector();
    ASSERT_NE(injector, nullptr);
    EXPECT_STREQ(injector->backendName(), row.backend) << injector->description();
  }
  // Left to choose, the device comes first and the record file only without it.
  unsetenv("ZEL_INPUT_INJECTION");
  setenv("ZEL_INPUT_RECORD_FILE", file.c_str(), 1);
  // Whether the device opens depends on the machine, so the expected backend is found out here
  // first.
  const bool haveUinput = openUinputInjector() != nullptr;
  EXPECT_STREQ(chooseInputInjector()->backendName(), haveUinput ? "uinput" : "record");
  unsetenv("ZEL_INPUT_RECORD_FILE");
  EXPECT_STREQ(chooseInputInjector()->backendName(), haveUinput ? "uinput" : "none");
  // The injector that does nothing reports 0 inputs sent, where the recording one reports 1.
  EXPECT_EQ(makeNoInputInjector("test")->send(MouseInput::wheelTurn(120)), 0u);
}

// The virtual device sends what a wheel mouse sends: a detent and its high-resolution units in
// one frame, button presses and releases.
TEST(UinputInjector, SendsButtonsAndBothWheelCodes) {
  Status status = Status::ok;
  auto injector = openUinputInjector(&status);
  if (injector == nullptr) GTEST_SKIP() << "/dev/uinput cannot be opened here (" << statusName(status) << ")";
  EXPECT_STREQ(injector->backendName(), "uinput");
  EXPECT_TRUE(injector->supportsHorizontalWheel());

  const std::string node = injector->description();
  // The reader is opened before anything is sent, because an event node queues events for a reader
  // only from its opening on. Non-blocking mode lets the read loop below end when the queue is
  // empty. A description that does not start with /dev/input/ leaves fd at -1.
  const int fd = node.rfind("/dev/input/", 0) == 0 ? open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  libevdev* reader = nullptr;
  if (fd >= 0) {
    ASSERT_EQ(libevdev_new_from_fd(fd, &reader), 0);
    for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) EXPECT_TRUE(libevdev_has_event_code(reader, EV_KEY, code));
    for (int code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
      EXPECT_TRUE(libevdev_has_event_code(reader, EV_REL, code)) << code;
  }
  for (const MouseInput& input : {MouseInput::down(MouseButton::left), MouseInput::up(MouseButton::left),
                                  MouseInput::wheelTurn(120), MouseInput::horizontalTurn(-120)})
    EXPECT_EQ(injector->send(input), 1u);
  if (reader == nullptr) {
    std::printf("the device node %s cannot be read here: only the sends were checked\n", node.c_str());
    return;
  }
  struct Seen {
    unsigned type, code;
    int value;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Four sends give six events: a button input gives one, a wheel input two. wheelTurn(120) is one
  // detent, so REL_WHEEL 1 and REL_WHEEL_HI_RES 120; horizontalTurn(-120) gives -1 and -120.
  const std::vector<Seen> expected = {{EV_KEY, BTN_LEFT, 1},         {EV_KEY, BTN_LEFT, 0},
                                      {EV_REL, REL_WHEEL, 1},        {EV_REL, REL_WHEEL_HI_RES, 120},
                                      {EV_REL, REL_HWHEEL, -1},      {EV_REL, REL_HWHEEL_HI_RES, -120}};
  pollfd p{fd, POLLIN, 0};
  // A missing event ends the loop after five quiet seconds and fails the comparison instead of
  // hanging.
  while (seen.size() < expected.size() && poll(&p, 1, 5000) > 0) {
    input_event e;
    // Drains until no event is left, since libevdev may hold events it has already read from fd,
    // which poll would not report. Sync events are dropped, so frame boundaries are not compared.
    while (libevdev_next_event(reader, LIBEVDEV_READ_FLAG_NORMAL, &e) == LIBEVDEV_READ_STATUS_SUCCESS)
      if (e.type != EV_SYN) seen.push_back({e.type, e.code, e.value});
  }
  EXPECT_EQ(seen, expected);
  // libevdev_free does not close the descriptor, so that is done separately.
  libevdev_free(reader);
  close(fd);
}

}  // namespace
}  // namespace zel::platform
