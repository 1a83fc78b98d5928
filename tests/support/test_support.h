// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers every test binary shares.
#pragma once

#include <string>

namespace zel::test {

// The folder of real fingerprint images beside the repository, or "" when it is absent.
// Tests that need it: if (dir.empty()) GTEST_SKIP() << "...";
std::string fingerprintDir();

// A private scratch folder for this test process (created on first use).
std::string scratchDir();

// Full path of the running test binary (to re-execute it as a helper process).
std::string selfExecutable();

}  // namespace zel::test
