// SPDX-License-Identifier: LGPL-2.1-or-later
// An in-process zelFPService for tests: the real service core on its own thread, and the
// library's readiness objects opened against it, as zelInitialize would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sensor/suspend_readiness.h"
#include "sensor/zel_fp_service_handler.h"
#include "service/core/service_core.h"

namespace zel::test {

class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_unique<service::ServiceCore>();
    std::string error;
    ASSERT_TRUE(core->start(&error)) << error;
    ASSERT_TRUE(createReadinessObjects());
  }

  void TearDown() override {
    destroyReadinessObjects();
    if (core) core->stop();
  }

  std::unique_ptr<service::ServiceCore> core;
};

}  // namespace zel::test
