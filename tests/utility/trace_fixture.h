// SPDX-License-Identifier: LGPL-2.1-or-later
// A trace set up the way an administrator would: VTrace settings in the machine hive, the
// trace file in the test's scratch folder and the debugger output recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/registry.h"
#include "support/test_support.h"
#include "utility/library_lifetime.h"
#include "utility/vtrace.h"

namespace zel::test {

inline platform::RegistryKey machineKey(const std::string& key) {
  platform::RegistryKey k;
  EXPECT_EQ(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine,
                                                    "SOFTWARE\\Kelvarin\\" + key, &k),
            platform::Status::ok);
  return k;
}

inline void setMachineNumber(const std::string& key, const std::string& value, uint32_t n) {
  EXPECT_EQ(machineKey(key).writeDword(value, n), platform::Status::ok);
}

inline void setMachineText(const std::string& key, const std::string& value, const std::string& text) {
  EXPECT_EQ(machineKey(key).writeString(value, text), platform::Status::ok);
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tracing on, bare lines (no time stamp) unless a test asks otherwise.
class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised tests are named "Test/3"
    m_file = scratchDir() + "/" + name + ".out";
    std::remove(m_file.c_str());
    setMachineNumber("VTrace", "enabled", 1);
    setMachineText("VTrace", "filename", m_file);
    setMachineNumber("VTrace", "timestamptype", 0);
    m_previousSink = platform::setDebugOutputSink(&m_debug);
    libraryAttach();
  }

  void TearDown() override {
    VTrace::destroyTraceObject();
    libraryDetach(false);
    platform::setDebugOutputSink(m_previousSink);
  }

  // Settings changed after start() take effect here, as at a new initialisation.
  void start() {
    if (VTrace::traceObjectExists())
      VTrace::reinitializeTraceObject();
    else
      VTrace::createTraceObject();
  }

  std::vector<std::string> lines() const { return fileLines(m_file); }

  std::string m_file;
  platform::RecordingDebugOutput m_debug;
  platform::DebugOutputSink* m_previousSink = nullptr;
};

}  // namespace zel::test
