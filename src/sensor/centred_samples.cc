// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sensor/centred_samples.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

namespace {

// Whatever is left after the wide rounds: from channel j on.
void plainFrom(uint32_t j, const uint8_t* in, uint32_t n, bool reversed, bool mirrored, float* out) {
  // The scalar form of the rule, which the wide loops have to match. When j already equals n, as
  // after 32 channels in the SSE2 loop, nothing is written.
  for (; j < n; ++j) {
    // The subtraction needs a signed type wider than a byte: 0 gives -128 and 255 gives 127.
    // Mirrored, with n = 20 and j = 16, the byte read is in[3].
    const int32_t v = static_cast<int32_t>(mirrored ? in[n - 1 - j] : in[j]) - 128;
    // Negated as an integer, so a byte of 128 gives +0.0f in both polarities; negating the float
    // would give -0.0f.
    out[j] = static_cast<float>(reversed ? -v : v);
  }
}

#if defined(__SSE2__)
// Sixteen channels a round: bytes widened to 32 bits, the subtraction as integers.
template <bool kReversed, bool kMirrored>
uint32_t sse2Rounds(const uint8_t* in, uint32_t n, float* out) {
  const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi32(128);
  uint32_t j = 0;
  // Fewer than 16 channels make no round at all and return 0, which leaves the whole run to
  // plainFrom.
  for (; j + 16 <= n; j += 16) {
    // Mirrored rounds walk back from the end of the input: with n = 20 and j = 0 the source is in
    // + 4, so in[4] to in[19] fill out[0] to out[15] and in[0] to in[3] are left over.
    const uint8_t* src = kMirrored ? in + n - 16 - j : in + j;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Interleaving with zero is an unsigned widening, so bytes of 128 and more stay positive. It
    // is done twice, 8 to 16 bits here and 16 to 32 bits below.
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    // Polarity is settled by the order of the operands, so both cases cost one subtraction.
    // kReversed is a template constant, so no choice is made at run time inside the loop.
    __m128 f0 = _mm_cvtepi32_ps(kReversed ? _mm_sub_epi32(centre, _mm_unpacklo_epi16(lo, zero))
                                          : _mm_sub_epi32(_mm_unpacklo_epi16(lo, zero), centre));
    __m128 f1 = _mm_cvtepi32_ps(kReversed ? _mm_sub_epi32(centre, _mm_unpackhi_epi16(lo, zero))
                                          : _mm_sub_epi32(_mm_unpackhi_epi16(lo, zero), centre));
    __m128 f2 = _mm_cvtepi32_ps(kReversed ? _mm_sub_epi32(centre, _mm_unpacklo_epi16(hi, zero))
                                          : _mm_sub_epi32(_mm_unpacklo_epi16(hi, zero), centre));
    __m128 f3 = _mm_cvtepi32_ps(kReversed ? _mm_sub_epi32(centre, _mm_unpackhi_epi16(hi, zero))
                                          : _mm_sub_epi32(_mm_unpackhi_epi16(hi, zero), centre));
    if (kMirrored) {
      // Bytes 0..15 of the source go to out[j + 15] .. out[j]: the quarters and the lanes
      // inside each are reversed.
      _mm_storeu_ps(out + j, _mm_shuffle_ps(f3, f3, _MM_SHUFFLE(0, 1, 2, 3)));
      // The shuffle turns the four lanes round. For n = 16, f2 holds channels 8 to 11, and out[4]
      // receives the one from in[11].
      _mm_storeu_ps(out + j + 4, _mm_shuffle_ps(f2, f2, _MM_SHUFFLE(0, 1, 2, 3)));
      _mm_storeu_ps(out + j + 8, _mm_shuffle_ps(f1, f1, _MM_SHUFFLE(0, 1, 2, 3)));
      _mm_storeu_ps(out + j + 12, _mm_shuffle_ps(f0, f0, _MM_SHUFFLE(0, 1, 2, 3)));
    } else {
      _mm_storeu_ps(out + j, f0);
      _mm_storeu_ps(out + j + 4, f1);
      _mm_storeu_ps(out + j + 8, f2);
      _mm_storeu_ps(out + j + 12, f3);
    }
  }
  // The first channel not yet written, where plainFrom has to go on: n = 37 gives 32.
  return j;
}
#endif

#if defined(__x86_64__)
// Thirty-two channels a round (four independent 256-bit stores), then eight at a time.
template <bool kReversed, bool kMirrored>
__attribute__((target("avx2"), always_inline)) inline __m256 avx2Eight(const uint8_t* in, uint32_t n, uint32_t j) {
  const __m256i centre = _mm256_set1_epi32(128);
  // With n = 40 and j = 32 the mirrored source is in + 0, and out[32] comes from in[7].
  const uint8_t* src = kMirrored ? in + n - 8 - j : in + j;
  // The load takes exactly eight bytes, so the last round does not read past the input.
  const __m256i wide = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
  const __m256 f = _mm256_cvtepi32_ps(kReversed ? _mm256_sub_epi32(centre, wide) : _mm256_sub_epi32(wide, centre));
  // Reversing eight lanes means crossing the two 128-bit halves, which this permute can do and an
  // in-lane shuffle cannot.
  return kMirrored ? _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)) : f;
}

// Compiled for AVX2 whatever the flags of the rest of the file, so it may run only on a processor
// that has it; bestIsa checks this for centredSampleRun.
template <bool kReversed, bool kMirrored>
__attribute__((target("avx2"))) uint32_t avx2Rounds(const uint8_t* in, uint32_t n, float* out) {
  uint32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m256 a = avx2Eight<kReversed, kMirrored>(in, n, j);
    const __m256 b = avx2Eight<kReversed, kMirrored>(in, n, j + 8);
    const __m256 c = avx2Eight<kReversed, kMirrored>(in, n, j + 16);
    const __m256 d = avx2Eight<kReversed, kMirrored>(in, n, j + 24);
    _mm256_storeu_ps(out + j, a);
    _mm256_storeu_ps(out + j + 8, b);
    _mm256_storeu_ps(out + j + 16, c);
    _mm256_storeu_ps(out + j + 24, d);
  }
  // For n = 45 the first loop stops at 32 and this one at 40, leaving five channels to plainFrom.
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(out + j, avx2Eight<kReversed, kMirrored>(in, n, j));
  return j;
}
#endif

}  // namespace

bool sampleIsaAvailable(SampleIsa isa) {
  switch (isa) {
    case SampleIsa::Plain:
      return true;
    case SampleIsa::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case SampleIsa::Avx2:
#if defined(__x86_64__)
      // SSE2 is settled when compiling, but AVX2 depends on the processor the program runs on.
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

// The caller must have asked sampleIsaAvailable first, since nothing here checks the processor. A
// set that was not compiled in leaves j at 0, and the plain loop then does the whole run.
void centredSamplesWith(SampleIsa isa, const uint8_t* in, uint32_t n, bool reversed, bool mirrored, float* out) {
  uint32_t j = 0;
#if defined(__x86_64__)
  if (isa == SampleIsa::Avx2) {
    j = reversed ? (mirrored ? avx2Rounds<true, true>(in, n, out) : avx2Rounds<true, false>(in, n, out))
                 : (mirrored ? avx2Rounds<false, true>(in, n, out) : avx2Rounds<false, false>(in, n, out));
  }
#endif
#if defined(__SSE2__)
  if (isa == SampleIsa::Sse2) {
    j = reversed ? (mirrored ? sse2Rounds<true, true>(in, n, out) : sse2Rounds<true, false>(in, n, out))
                 : (mirrored ? sse2Rounds<false, true>(in, n, out) : sse2Rounds<false, false>(in, n, out));
  }
#endif
  plainFrom(j, in, n, reversed, mirrored, out);
}

namespace {

template <bool kReversed, bool kMirrored>
void plainRun(const uint8_t* in, uint32_t n, float* out) {
  plainFrom(0, in, n, kReversed, kMirrored, out);
}
#if defined(__SSE2__)
// Joins the wide rounds and their remainder under the SampleRun signature, with both flags fixed
// as template arguments.
template <bool kReversed, bool kMirrored>
void sse2Run(const uint8_t* in, uint32_t n, float* out) {
  plainFrom(sse2Rounds<kReversed, kMirrored>(in, n, out), in, n, kReversed, kMirrored, out);
}
#endif
#if defined(__x86_64__)
template <bool kReversed, bool kMirrored>
void avx2Run(const uint8_t* in, uint32_t n, float* out) {
  plainFrom(avx2Rounds<kReversed, kMirrored>(in, n, out), in, n, kReversed, kMirrored, out);
}
#endif

SampleIsa bestIsa() {
  // Worked out on the first call and kept; the language makes the initialisation of a local static
  // run once even with several threads.
  static const SampleIsa best = sampleIsaAvailable(SampleIsa::Avx2)   ? SampleIsa::Avx2
                                : sampleIsaAvailable(SampleIsa::Sse2) ? SampleIsa::Sse2
                                                                       : SampleIsa::Plain;
  return best;
}

}  // namespace

SampleRun centredSampleRun(bool reversed, bool mirrored) {
  // The index has reversed as its high bit and mirrored as its low bit: reversed alone is 2, which
  // picks the <true, false> entry. The three tables below must keep this order.
  const int which = (reversed ? 2 : 0) + (mirrored ? 1 : 0);
#if defined(__x86_64__)
  if (bestIsa() == SampleIsa::Avx2) {
    static const SampleRun runs[4] = {avx2Run<false, false>, avx2Run<false, true>, avx2Run<true, false>,
                                      avx2Run<true, true>};
    return runs[which];
  }
#endif
#if defined(__SSE2__)
  if (bestIsa() == SampleIsa::Sse2) {
    static const SampleRun runs[4] = {sse2Run<false, false>, sse2Run<false, true>, sse2Run<true, false>,
                                      sse2Run<true, true>};
    return runs[which];
  }
#endif
  static const SampleRun runs[4] = {plainRun<false, false>, plainRun<false, true>, plainRun<true, false>,
                                    plainRun<true, true>};
  return runs[which];
}

// Looks the function up again on each call; a caller with many lines does better to keep the
// pointer from centredSampleRun.
void centredSamples(const uint8_t* in, uint32_t n, bool reversed, bool mirrored, float* out) {
  centredSampleRun(reversed, mirrored)(in, n, out);
}

}  // namespace zel
