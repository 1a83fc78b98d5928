// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/file_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

using namespace zel::platform;

namespace {

TEST(FileVersion, ReadsTheNoteOfAProgram) {
  FileVersion v;
  ASSERT_TRUE(readFileVersion(ZEL_SYSTEM_FIXTURE, v));
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.build, 4);
  EXPECT_EQ(v.revision, 15);
}

TEST(FileVersion, FilesWithoutAGoodNoteGiveNothing) {
  const std::string dir = zel::test::scratchDir();
  std::string bytes;
  {
    std::ifstream f(ZEL_SYSTEM_FIXTURE, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Keeps the cuts below distinct and shorter than the file: 64, 1000, at least 2048, and one byte
  // less than the whole.
  ASSERT_GT(bytes.size(), 4096u);
  // Truncation matters because the cuts reuse one name, and a longer earlier file would otherwise
  // leave its tail.
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  };
  FileVersion v;
  EXPECT_FALSE(readFileVersion(dir + "/missing", v));
  EXPECT_FALSE(readFileVersion(dir, v));
  EXPECT_FALSE(readFileVersion(write("empty", ""), v));
  EXPECT_FALSE(readFileVersion(write("text", "#!/bin/sh\necho hi\n"), v));
  // The test binary itself has no note.
  EXPECT_FALSE(readFileVersion(zel::test::selfExecutable(), v));
  // Cut anywhere, the section table or the note lies past the end: refused, never read past.
  for (size_t cut : {size_t{64}, size_t{1000}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(readFileVersion(write("cut", bytes.substr(0, cut)), v)) << cut;
}

TEST(SystemVersion, ReportsTheKernel) {
  SystemVersion s;
  ASSERT_TRUE(querySystemVersion(s));
  EXPECT_EQ(s.sysname, "Linux");
  EXPECT_GE(s.major, 3u);
}

}  // namespace
