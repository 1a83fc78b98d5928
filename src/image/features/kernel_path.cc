// SPDX-License-Identifier: LGPL-2.1-or-later
// The kernel path: chosen once from the processor and the environment, forced
// by tests.
#include "image/features/kernel_path.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zel::features {
namespace {

bool processorRuns(KernelPath path) {
  switch (path) {
  case KernelPath::kPlain:
  case KernelPath::kSse2:
    return true;
  case KernelPath::kAvx2:
#if ZEL_HAVE_AVX2_KERNELS
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
  }
  return false;
}

KernelPath widest() {
  return processorRuns(KernelPath::kAvx2) ? KernelPath::kAvx2
                                          : KernelPath::kSse2;
}

KernelPath fromEnvironment() {
  const KernelPath best = widest();
  const char *value = std::getenv("ZEL_KERNEL_PATH");
  if (value == nullptr)
    return best;
  for (KernelPath path :
       {KernelPath::kPlain, KernelPath::kSse2, KernelPath::kAvx2}) {
    // A path the processor lacks leaves the widest it has.
    if (std::strcmp(value, kernelPathName(path)) == 0) {
      return static_cast<int>(path) < static_cast<int>(best) ? path : best;
    }
  }
  return best;
}

// -1 until the first call; relaxed is enough, as every value read is a valid
// path.
std::atomic<int> gPath{-1};

} // namespace

KernelPath kernelPath() noexcept {
  int path = gPath.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(fromEnvironment());
    int unset = -1;
    if (!gPath.compare_exchange_strong(unset, path, std::memory_order_relaxed))
      path = unset;
  }
  return static_cast<KernelPath>(path);
}

bool kernelPathRuns(KernelPath path) noexcept { return processorRuns(path); }

bool forceKernelPath(KernelPath path) noexcept {
  if (!processorRuns(path))
    return false;
  gPath.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

const char *kernelPathName(KernelPath path) noexcept {
  switch (path) {
  case KernelPath::kPlain:
    return "plain";
  case KernelPath::kSse2:
    return "sse2";
  case KernelPath::kAvx2:
    return "avx2";
  }
  return "?";
}

} // namespace zel::features
