// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace zel::platform;

namespace {

// Checks the headless and terminal desktops and the choice between them. The headless one answers
// at once and keeps a list of requests, which the tests read back in order. The terminal one works
// on two descriptors, here pipes, so a test queues the typed input first, then asks, and reads the
// output last. The current desktop is shared by the whole process: setDesktop(nullptr) drops it,
// and the next desktop() picks one by ZEL_DESKTOP.
TEST(HeadlessDesktop, AnswersAsNobodyAtTheScreenAndRecordsTheQuestion) {
  HeadlessDesktop d;
  EXPECT_EQ(d.messageBox("Reprogram the sensor?", "Kelvarin Sensors, Inc.",
                         MessageBoxButtons::yesNo),
            MessageBoxAnswer::no);
  EXPECT_EQ(d.messageBox("Incompatible firmware.", "Kelvarin Sensors, Inc.",
                         MessageBoxButtons::ok),
            MessageBoxAnswer::ok);
  const auto r = d.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, DesktopRequest::messageBox);
  EXPECT_EQ(r[0].text, "Reprogram the sensor?");
  EXPECT_EQ(r[0].caption, "Kelvarin Sensors, Inc.");
  EXPECT_EQ(r[0].buttons, MessageBoxButtons::yesNo);
  EXPECT_EQ(r[0].answer, MessageBoxAnswer::no);
  EXPECT_EQ(r[1].buttons, MessageBoxButtons::ok);
}

TEST(HeadlessDesktop, ProgressWindowLivesUntilDestroyedAndRecordsEachText) {
  HeadlessDesktop d;
  const ProgressWindowId w = d.createProgressWindow("Kelvarin Sensors, Inc.");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(d.setProgressText(w, "Booting firmware loader."));
  EXPECT_TRUE(d.setProgressText(w, "Erasing old firmware."));
  EXPECT_EQ(d.openProgressWindows(), 1u);
  d.destroyProgressWindow(w);
  EXPECT_EQ(d.openProgressWindows(), 0u);
  EXPECT_FALSE(d.setProgressText(w, "after the end"));
  d.destroyProgressWindow(w);  // a second destroy changes nothing

  const auto r = d.requests();
  // Six calls leave four records: one creation, two texts and one destruction. The refused text
  // and the second destroy are not recorded.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, DesktopRequest::createProgress);
  EXPECT_EQ(r[1].text, "Booting firmware loader.");
  EXPECT_EQ(r[2].text, "Erasing old firmware.");
  EXPECT_EQ(r[3].kind, DesktopRequest::destroyProgress);
  for (const auto& q : r) EXPECT_EQ(q.window, w);
}

// The terminal backend over a pipe pair: what the user types, and what the user sees.
class TerminalDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
  }
  // An end marked -1 was closed earlier; closing its old number again could hit an unrelated
  // descriptor. The arrays are not reset here, so SetUp must run before this is called again.
  void TearDown() override {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  // Nothing reads the pipe yet, so the text has to fit its buffer or the write would block. With
  // thenEnd the reader meets end of input after the text; without it, a reader wanting more would
  // wait forever.
  void type(const std::string& s, bool thenEnd) {
    ASSERT_EQ(::write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    if (thenEnd) {
      ::close(in[1]);
      in[1] = -1;
    }
  }
  // The write end must be closed first, since read returns 0 only once no writer is left. It can
  // therefore be used once per SetUp, after the desktop has finished writing.
  std::string shown() {
    ::close(out[1]);
    out[1] = -1;
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

TEST_F(TerminalDesktopTest, YesNoAnswers) {
  struct Case {
    const char* typed;
    bool endAfter;
    MessageBoxAnswer expected;
  };
  // Case and a carriage return do not matter, and an empty line means no. An unknown word makes it
  // read the next line, so "maybe" followed by "y" gives yes. At end of input, a "y" without a
  // newline still counts, and nothing at all means no.
  const Case cases[] = {
      {"y\n", false, MessageBoxAnswer::yes},   {"YES\r\n", false, MessageBoxAnswer::yes},
      {"n\n", false, MessageBoxAnswer::no},    {"\n", false, MessageBoxAnswer::no},
      {"maybe\ny\n", false, MessageBoxAnswer::yes}, {"", true, MessageBoxAnswer::no},
      {"y", true, MessageBoxAnswer::yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Closes the pipes of the previous round, so that neither descriptors nor unread input carry
    // over.
    TearDown();
    SetUp();
    type(c.typed, c.endAfter);
    TerminalDesktop d(in[0], out[1]);
    EXPECT_EQ(d.messageBox("Continue?", "Caption", MessageBoxButtons::yesNo), c.expected);
  }
}

TEST_F(TerminalDesktopTest, ShowsCaptionTextAndProgress) {
  // The newline is queued beforehand because the OK box waits for a line too.
  type("\n", false);
  {
    TerminalDesktop d(in[0], out[1]);
    EXPECT_EQ(d.messageBox("Flash programming completed.", "Kelvarin Sensors, Inc.",
                           MessageBoxButtons::ok),
              MessageBoxAnswer::ok);
    const ProgressWindowId w = d.createProgressWindow("Kelvarin Sensors, Inc.");
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(d.setProgressText(w, "Programming new firmware."));
    d.destroyProgressWindow(w);
    EXPECT_FALSE(d.setProgressText(w, "gone"));
  }
  const std::string s = shown();
  EXPECT_NE(s.find("[Kelvarin Sensors, Inc.]\nFlash programming completed."), std::string::npos) << s;
  EXPECT_NE(s.find("[Kelvarin Sensors, Inc.] Programming new firmware."), std::string::npos) << s;
  EXPECT_EQ(s.find("gone"), std::string::npos);
}

TEST(DesktopChoice, SettingPicksTheBackend) {
  unsetenv("ZEL_DESKTOP");
  setDesktop(nullptr);
  EXPECT_NE(dynamic_cast<HeadlessDesktop*>(desktop().get()), nullptr);
  setenv("ZEL_DESKTOP", "terminal", 1);
  // Dropping the current desktop makes the next call choose again under the new setting.
  setDesktop(nullptr);
  EXPECT_NE(dynamic_cast<TerminalDesktop*>(desktop().get()), nullptr);
  unsetenv("ZEL_DESKTOP");
  auto mine = std::make_shared<HeadlessDesktop>();
  setDesktop(mine);
  EXPECT_EQ(desktop().get(), mine.get());
  // Releases this test's object, so that later tests do not receive it.
  setDesktop(nullptr);
}

}  // namespace
