// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/raw_result.h"

#include <cstring>

#include "image/sensor_data.h"

namespace zel {
namespace {

// The channels in the order of RawBlock.
template <typename Capture, typename Array>
void channelsOf(Capture& capture, Array* (&out)[kRawBlockCount]) {
  // Writer and reader both take their pointers from here, so index i means the same channel in the
  // byte counts, in the data and in RawBlock. Reordering these lines changes the record's layout.
  out[0] = &capture.AdcOffsetData();
  out[1] = &capture.ImageData();
  out[2] = &capture.ImageGainData();
  out[3] = &capture.RateDataChannel();
  out[4] = &capture.RateGainData();
  out[5] = &capture.S0S1Data();
  out[6] = &capture.TimeStampData();
}

constexpr size_t bytesPerElement(uint32_t block) {
  return block == static_cast<uint32_t>(RawBlock::TimeStamps) ? 4 : 1;
}

}  // namespace

size_t rawResultSize(const SensorData& capture) {
  const VArray* blocks[kRawBlockCount];
  channelsOf(capture, blocks);
  size_t total = kRawHeadBytes;
  for (const VArray* block : blocks) total += block->ByteSize();
  return total;
}

void writeRawResult(const SensorData& capture, uint8_t* out) {
  const VArray* blocks[kRawBlockCount];
  channelsOf(capture, blocks);
  uint32_t sizes[kRawBlockCount];
  for (uint32_t i = 0; i < kRawBlockCount; ++i) sizes[i] = static_cast<uint32_t>(blocks[i]->ByteSize());
  std::memcpy(out, sizes, sizeof sizes);
  uint8_t* at = out + kRawHeadBytes;
  for (const VArray* block : blocks) at = block->WriteBytes(at);
}

bool readRawResult(const uint8_t* bytes, size_t size, uint32_t rows, SensorData* capture) {
  if (bytes == nullptr || size < kRawHeadBytes) return false;
  uint32_t sizes[kRawBlockCount];
  std::memcpy(sizes, bytes, sizeof sizes);
  // Every count is checked before any channel changes.
  size_t total = kRawHeadBytes;
  for (uint32_t i = 0; i < kRawBlockCount; ++i) {
    const size_t row = static_cast<size_t>(rows) * bytesPerElement(i);
    // A count of 0 passes for any rows. With 100 rows a time-stamp row takes 400 bytes: 800 passes
    // as 2 columns, 600 is refused.
    if (sizes[i] != 0 && (row == 0 || sizes[i] % row != 0)) return false;
    total += sizes[i];
  }
  // Bytes left over after the last channel are accepted; a record shorter than its counts is not.
  if (total > size) return false;

  VArray* blocks[kRawBlockCount];
  channelsOf(*capture, blocks);
  const uint8_t* at = bytes + kRawHeadBytes;
  for (uint32_t i = 0; i < kRawBlockCount; ++i) {
    VArray& array = *blocks[i];
    // Done before the zero-count test, so a channel absent from the record doesn't keep data of an
    // earlier capture.
    array.Clear(true);
    if (sizes[i] == 0) continue;
    const uint32_t columns = static_cast<uint32_t>(sizes[i] / (static_cast<size_t>(rows) * bytesPerElement(i)));
    array.SetSize(rows, columns);
    VArrayBufferLock lock(array);
    const size_t n = static_cast<size_t>(rows) * columns;
    if (bytesPerElement(i) == 4) {
      for (size_t e = 0; e < n; ++e) {
        int32_t stamp;
        // Copied bytewise because the one-byte channels before the stamps can have any length,
        // which leaves this address without 4-byte alignment.
        std::memcpy(&stamp, at + e * 4, 4);
        // A float holds integers exactly up to 2^24; larger stamps are rounded.
        lock.data()[e] = static_cast<float>(stamp);
      }
    } else {
      FromGrayRun(at, n, lock.data());
    }
    at += sizes[i];
  }
  return true;
}

}  // namespace zel
