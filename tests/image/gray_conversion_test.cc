// SPDX-License-Identifier: LGPL-2.1-or-later
// The block conversions between arrays and grey bytes against the plain per-element mappings:
// every byte and every float must be the one ToGray / FromGray give, for any range and length.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image/gray_scale_image.h"
#include "image/varray.h"

namespace zel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

struct Values {
  std::string name;
  std::vector<float> v;
};

// Lengths around the block size, so that full blocks, tails and tail-only runs all occur.
std::vector<float> cycle(std::vector<float> base, size_t length) {
  std::vector<float> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = base[i % base.size()];
  return out;
}

std::vector<Values> valueTable() {
  std::vector<Values> t = {
      {"single", {3.0f}},
      {"constant", cycle({-7.5f}, 19)},
      {"constant zeros of both signs", cycle({0.0f, -0.0f}, 17)},
      {"two values", cycle({-1.0f, 1.0f}, 9)},
      {"sample range", cycle({-128, -127, -1, 0, 1, 63.5f, 127, 128}, 8)},
      {"fractions at rounding edges", cycle({-0.5f, 0.49999997f, 0.5f, 1.0000001f, 254.99998f, 255}, 23)},
      {"all negative", cycle({-1e6f, -3.25f, -1000.5f, -7}, 15)},
      {"huge", cycle({-kMax, kMax, 0, 1e30f, -1e30f}, 11)},
      {"huge one side", cycle({kMax, kMax * 0.5f, 3e38f, 1e38f}, 13)},
      {"tiny range", cycle({1.0f, 1.0000001f, 1.0000002f}, 10)},
      {"subnormal range", cycle({0.0f, kTiny, 2 * kTiny, 7 * kTiny}, 12)},
      {"zero signs with range", cycle({-0.0f, 0.0f, 5.0f, -0.0f, 3.0f}, 21)},
      {"infinite top", cycle({1, 2, kInf, 3}, 9)},
      {"infinite both", cycle({-kInf, 0, kInf, 5}, 16)},
      {"leading NaN", cycle({kNaN, 1, 2, 3, -4}, 18)},
      {"NaN inside", cycle({1, kNaN, -20, 7, kNaN, 40}, 25)},
  };
  std::mt19937 rng(12345);
  for (size_t length : {1u, 7u, 8u, 9u, 31u, 240u * 3u + 5u}) {
    std::uniform_real_distribution<float> sample(-128.0f, 127.0f);
    std::uniform_int_distribution<int> integer(-128, 127);
    std::vector<float> a(length), b(length), c(length);
    for (size_t i = 0; i < length; ++i) {
      a[i] = sample(rng);
      b[i] = static_cast<float>(integer(rng));
      // Any finite float: random bit patterns with NaN and infinity left out.
      float f;
      do f = std::bit_cast<float>(static_cast<uint32_t>(rng())); while (!std::isfinite(f));
      c[i] = f;
    }
    t.push_back({"random samples " + std::to_string(length), a});
    t.push_back({"random integers " + std::to_string(length), b});
    t.push_back({"random floats " + std::to_string(length), c});
  }
  return t;
}

VArray arrayOf(const std::vector<float>& v) {
  VArray a;
  // One row keeps the lengths exact; the conversions read the buffer in order anyway.
  a.SetSize(1, static_cast<uint32_t>(v.size()));
  {
    VArrayBufferLock lock(a);
    std::copy(v.begin(), v.end(), lock.data());
  }
  return a;
}

// The conversion as an element-by-element loop over ToGray.
std::vector<uint8_t> plainGray(const std::vector<float>& v, int32_t subtract) {
  float lo = v[0], hi = v[0];
  for (float x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  std::vector<uint8_t> out;
  for (float x : v) out.push_back(static_cast<uint8_t>(std::clamp<int64_t>(int64_t{ToGray(x, lo, hi)} - subtract, 0, 255)));
  return out;
}

TEST(GrayConversion, ArrayToGrayMatchesToGrayPerElement) {
  for (const Values& values : valueTable()) {
    const VArray array = arrayOf(values.v);
    for (int32_t subtract : {0, 20, -20, 255, 256, -255, -256, INT32_MAX, INT32_MIN}) {
      VArray copy = array;
      const GrayScaleImage gray(copy, subtract);
      ASSERT_EQ(static_cast<size_t>(gray.GetSize()), values.v.size()) << values.name;
      const std::vector<uint8_t> want = plainGray(values.v, subtract);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), gray.Data()))
          << values.name << ", subtract " << subtract;
      EXPECT_EQ(copy.LockCount(), 0);
    }
  }
}

TEST(GrayConversion, WriteBytesMatchesToGrayPerElement) {
  for (const Values& values : valueTable()) {
    const VArray array = arrayOf(values.v);
    // Guard bytes after the run catch a block that writes past its end.
    std::vector<uint8_t> out(values.v.size() + 16, 0xA5);
    ASSERT_EQ(array.WriteBytes(out.data()), out.data() + values.v.size());
    for (size_t i = 0; i < values.v.size(); ++i)
      ASSERT_EQ(out[i], ToGray(values.v[i], -127.0, 128.0)) << values.name << " at " << i;
    for (size_t i = values.v.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << values.name;
  }
}

TEST(GrayConversion, RunsLeaveBytesPastTheirEndAlone) {
  std::vector<float> values = cycle({-3, 9, 1}, 21);
  for (size_t length : {0u, 1u, 8u, 13u, 21u}) {
    std::vector<uint8_t> out(24, 0xA5);
    ToGrayRun(values.data(), length, -3.0, 9.0, 0, out.data());
    for (size_t i = length; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << length;
    std::vector<float> floats(24, 42.0f);
    FromGrayRun(out.data(), length, floats.data());
    for (size_t i = length; i < floats.size(); ++i) ASSERT_EQ(floats[i], 42.0f) << length;
  }
}

TEST(GrayConversion, GreyToArrayMatchesFromGrayBitForBit) {
  // Every byte value at every position of a block, with tails of every length.
  for (size_t length : {1u, 7u, 8u, 9u, 256u, 256u + 13u}) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + length);
    const GrayScaleImage gray(bytes.data(), 1, static_cast<int32_t>(length), false, false, 0);
    VArray array;
    array.FromGrayScaleImage(gray);
    ASSERT_EQ(array.NumElements(), length);
    for (size_t i = 0; i < length; ++i) {
      const float want = static_cast<float>(FromGray(bytes[i], -127.0, 128.0));
      ASSERT_EQ(std::bit_cast<uint32_t>(array.Data()[i]), std::bit_cast<uint32_t>(want)) << int{bytes[i]};
    }
    EXPECT_EQ(array.LockCount(), 0);
  }
}

TEST(GrayConversion, ByteTransformsMatchPlainLoop) {
  // All 256 byte values, twice over plus a tail, for every flag combination and amounts on both
  // sides of the 0 ... 255 limits.
  std::vector<uint8_t> src(256 * 2 + 11);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 97 + 5);
  for (bool invert : {false, true})
    for (bool biased : {false, true})
      for (int32_t subtract : {INT32_MIN, -300, -255, -254, -1, 0, 1, 127, 255, 256, 300, INT32_MAX}) {
        const GrayScaleImage g(src.data(), 1, static_cast<int32_t>(src.size()), invert, biased, subtract);
        ASSERT_EQ(static_cast<size_t>(g.GetSize()), src.size());
        for (size_t i = 0; i < src.size(); ++i) {
          int64_t v = src[i];
          if (biased) v += 127;
          if (invert) v = 255 - (v % 256);
          const auto want = static_cast<uint8_t>(std::clamp<int64_t>((v % 256) - subtract, 0, 255));
          ASSERT_EQ(g.Data()[i], want) << "byte " << int{src[i]} << " invert " << invert << " biased " << biased
                                       << " subtract " << subtract;
        }
      }
}

}  // namespace
}  // namespace zel
