// SPDX-License-Identifier: LGPL-2.1-or-later
// The graphical chooser program of the file chooser, and its system calls failing.
#include "platform/system/file_chooser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/syscall_faults.h"
#include "support/test_support.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

// Runs chooseFile against a small shell script named zenity that prints one path. The fixture
// clears the chooser settings and sets DISPLAY, so the choice falls to the graphical program. The
// tests then check the path and its reported source, or make one system call fail and expect
// false.
class ChooserProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = fs::path(test::scratchDir()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho /chosen/by/zenity.zel\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    unsetenv(kFileChooserEnvironment);
    unsetenv("ZEL_FILE_CHOOSER");
    setenv("DISPLAY", ":99", 1);
    // Replaces PATH instead of extending it, so no installed chooser can be found. The script
    // still runs, as it names its shell by full path and echo is built in.
    setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override { clearSyscallFaults(); }

  FileChooserRequest request{"Open", {{"Raw files", "*.zel"}}, "ZEL"};
};

TEST_F(ChooserProgram, TheProgramsFirstLineIsTheChoice) {
  std::string path;
  FileChooserSource source = FileChooserSource::none;
  ASSERT_TRUE(chooseFile(request, &path, &source));
  EXPECT_EQ(path, "/chosen/by/zenity.zel");
  EXPECT_EQ(source, FileChooserSource::program);
}

TEST_F(ChooserProgram, AFailingSystemCallCountsAsCancelled) {
  for (Syscall call : {Syscall::pipe, Syscall::spawn, Syscall::read, Syscall::waitpid}) {
    SCOPED_TRACE(static_cast<int>(call));
    injectSyscallFault(call, 1, EIO);
    // A preset value shows that a failure leaves the caller's path untouched.
    std::string path = "unchanged";
    EXPECT_FALSE(chooseFile(request, &path));
    EXPECT_EQ(path, "unchanged");
    clearSyscallFaults();
  }
}

}  // namespace
}  // namespace zel::platform
