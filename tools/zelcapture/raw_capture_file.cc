// SPDX-License-Identifier: LGPL-2.1-or-later
#include "raw_capture_file.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/file_sensor_data_output_stream.h"
#include "image/raw_result.h"
#include "image/sensor_data.h"

namespace zelcapture {
namespace {

// zelGetFingerprintData's channel number of each block of the raw result, in block order.
constexpr uint32_t kChannelOfBlock[zel::kRawBlockCount] = {
    ZELQUARNE_CHANNEL_OFFSET,    ZELQUARNE_CHANNEL_IMAGE,       ZELQUARNE_CHANNEL_IMAGE_GAIN,
    ZELQUARNE_CHANNEL_RATE,      ZELQUARNE_CHANNEL_RATE_GAIN,   ZELQUARNE_CHANNEL_CALIBRATION,
    ZELQUARNE_CHANNEL_TIMESTAMPS};

// The raw result again, from the exports' checked copies of its channels (which come with
// every byte inverted).
bool collectChannels(const ZELQUARNE_FINGERPRINT& record, std::vector<uint8_t>* result,
                     std::string* error) {
  // Collected while the blocks are fetched and written into the head once the last size is known.
  uint32_t sizes[zel::kRawBlockCount];
  std::vector<uint8_t> blocks;
  for (uint32_t i = 0; i < zel::kRawBlockCount; ++i) {
    void* data = nullptr;
    uint32_t rows = 0, bytesPerRow = 0;
    const ZELQUARNE_SENSOR_STATUS status =
        zelGetFingerprintData(&record, kChannelOfBlock[i], &data, &rows, &bytesPerRow);
    // Leaving here leaks no earlier channel, since each pass frees its own buffer, and *result has
    // not been touched yet.
    if (status != ZELQUARNE_SENSOR_OK) {
      *error = "the library gave no raw channel " + std::to_string(kChannelOfBlock[i]) +
               " (status " + std::to_string(status) + ")";
      return false;
    }
    // Widened before the multiplication, so that on a 64-bit build the product of two 32-bit
    // counts cannot wrap.
    const size_t size = static_cast<size_t>(rows) * bytesPerRow;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Undoes the inversion. ~ works on an int, so the cast cuts the result back to one byte: 0x0F
    // becomes 0xF0.
    for (size_t b = 0; b < size; ++b) blocks.push_back(static_cast<uint8_t>(~bytes[b]));
    zelFreeFingerprintData(data);
    sizes[i] = static_cast<uint32_t>(size);
  }
  // The caller passes an empty vector, so the new head is all zeros. The sizes go to its start in
  // the machine's byte order, and the blocks follow in the same order as their sizes.
  result->resize(zel::kRawHeadBytes);
  std::memcpy(result->data(), sizes, sizeof sizes);
  result->insert(result->end(), blocks.begin(), blocks.end());
  return true;
}

}  // namespace

// Builds the raw result in memory and parses it into a SensorData before the stream is opened, so
// missing channels or a wrong row count are reported without path being touched.
bool writeRawCaptureFile(const std::string& path, const ZELQUARNE_FINGERPRINT& record,
                         std::string* error) {
  std::vector<uint8_t> result;
  if (!collectChannels(record, &result, error)) return false;
  zel::SensorData capture;
  if (!zel::readRawResult(result.data(), result.size(), record.rows, &capture)) {
    *error = "the raw channels do not have " + std::to_string(record.rows) + " rows each";
    return false;
  }
  zel::FileSensorDataOutputStream stream(path);
  if (stream.open() != zel::kStreamOK || stream.write(capture) != zel::kStreamOK) {
    *error = "cannot write " + path;
    return false;
  }
  return stream.close() == zel::kStreamOK;
}

// The checks go from the path to the content, so that each failure gets its own wording.
bool checkRawCaptureFile(const std::string& path, std::string* problem) {
  std::error_code ec;
  // With the error_code argument a failure does not throw. Symbolic links are followed, so a link
  // to a regular file passes the checks below.
  const auto state = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(state)) {
    *problem = path + " does not exist";
    return false;
  }
  if (!std::filesystem::is_regular_file(state)) {
    *problem = path + " is not a file";
    return false;
  }
  zel::FileSensorDataInputStream stream(path);
  if (stream.open() != zel::kStreamOK) {
    *problem = path + " cannot be read";
    return false;
  }
  zel::SensorData capture;
  // The reader decides by the content; the extension plays no part, and what was read is dropped.
  if (stream.read(capture, 0xFFFFFFFFu, nullptr) != zel::kStreamOK) {
    *problem = path + " is not a raw capture file (.zel)";
    return false;
  }
  return true;
}

}  // namespace zelcapture
