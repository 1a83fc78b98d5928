// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a test body once on every kernel path the processor runs, widest first, and puts the
// path that was in force back afterwards. Paths the processor lacks are skipped with a line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "image/features/kernel_path.h"

namespace zel::features {

template <typename Body>
void onEveryKernelPath(Body&& body) {
  const KernelPath saved = kernelPath();
  for (KernelPath path : {KernelPath::kAvx2, KernelPath::kSse2, KernelPath::kPlain}) {
    if (!forceKernelPath(path)) {
      std::printf("kernel path %s: not on this processor, skipped\n", kernelPathName(path));
      continue;
    }
    SCOPED_TRACE(testing::Message() << "kernel path " << kernelPathName(path));
    body();
  }
  forceKernelPath(saved);
}

}  // namespace zel::features
