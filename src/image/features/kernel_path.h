// SPDX-License-Identifier: LGPL-2.1-or-later
// Which instruction set the vectorised kernels of the extraction use.
//
// Every such kernel is built once per path and picks the form of the path in
// force at each call. By default that is the widest one the processor runs;
// ZEL_KERNEL_PATH (plain, sse2 or avx2), read on first use, narrows it, so that
// a machine with AVX2 can run and compare the other forms too. Thread-safety:
// any thread may read the path; forceKernelPath is for tests and benchmarks,
// between extractions.
#pragma once

namespace zel::features {

enum class KernelPath : int {
  kPlain =
      0, // no vector instructions: the loops as written, one element at a time
  kSse2 = 1, // the build's baseline vector instructions (SSE2 on x86-64)
  kAvx2 = 2, // AVX2 (x86-64 processors that have it)
};

// The path in force.
KernelPath kernelPath() noexcept;

// Whether this processor and build can run path.
bool kernelPathRuns(KernelPath path) noexcept;

// Puts path in force for the calls that follow; false (and nothing changed)
// when the processor cannot run it.
bool forceKernelPath(KernelPath path) noexcept;

// "plain", "sse2" or "avx2".
const char *kernelPathName(KernelPath path) noexcept;

} // namespace zel::features

// A kernel's plain form: the auto-vectoriser stays off (GCC takes that per
// function; other compilers build the plain form like the baseline one).
#if defined(__GNUC__) && !defined(__clang__)
#define ZEL_PLAIN_KERNEL __attribute__((optimize("no-tree-vectorize")))
#else
#define ZEL_PLAIN_KERNEL
#endif

// The AVX2 form of a kernel; its body is an always-inlined function of the
// baseline target, so the vectoriser sees the loops again with the wider
// instructions.
#if defined(__x86_64__)
#define ZEL_AVX2_KERNEL __attribute__((target("avx2")))
#define ZEL_HAVE_AVX2_KERNELS 1
#else
#define ZEL_AVX2_KERNEL
#define ZEL_HAVE_AVX2_KERNELS 0
#endif

// The three forms of a kernel, name##Plain, name##Sse2 and name##Avx2, each one calling body
// (an always-inlined function) with args; params and args come in parentheses.
#define ZEL_KERNEL_FORMS(ret, name, body, params, args) \
  ZEL_PLAIN_KERNEL ret name##Plain params { return body args; } \
  ret name##Sse2 params { return body args; }                   \
  ZEL_AVX2_KERNEL ret name##Avx2 params { return body args; }

namespace zel::features {

// The form of the path in force.
template <typename Kernel>
inline Kernel pickKernel(Kernel plain, Kernel sse2, Kernel avx2) noexcept {
  switch (kernelPath()) {
    case KernelPath::kAvx2:
      return avx2;
    case KernelPath::kSse2:
      return sse2;
    case KernelPath::kPlain:
      break;
  }
  return plain;
}

}  // namespace zel::features
