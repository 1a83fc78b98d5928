// SPDX-License-Identifier: LGPL-2.1-or-later
// Times writing and reading a full-size raw capture file (every array at the largest size the
// text form allows: 12000 rows, 292 columns where a channel has that many) beside a plain
// write and read of a file of the same size, and prints the ratios; then the same for the file
// of a typical swipe (800 lines of a 240-column image, 26 rate columns, the per-line channels
// and no baselines), whose write and read must each stay well under a millisecond.
// Output, one tab-separated line per operation:
//   operation  bytes  best_ms  MB_per_s  ratio_to_plain
// Usage: zel_capture_file_bench [rows] [runs]   (defaults 12000, 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"
#include "image/varray.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

void fill(zel::VArray& a, uint32_t rows, uint32_t cols, uint32_t seed) {
  a.SetSize(rows, cols);
  zel::VArrayBufferLock lock(a);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < lock.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    lock.data()[i] = static_cast<float>(static_cast<int>(x >> 24) - 128);  // sample values
  }
}

zel::SensorData fullSizeCapture(uint32_t rows) {
  zel::SensorData sd;
  sd.SensorName() = "bench";
  const uint32_t cols = zel::kVArrayMaxTextCols;
  fill(sd.ImageData(), rows, cols, 1);
  fill(sd.RateDataChannel(), rows, cols, 2);
  fill(sd.S0S1Data(), rows, 2, 3);
  sd.TimeStampData().SetSize(rows, 1);
  for (uint32_t r = 0; r < rows; ++r) sd.TimeStampData().Set(r, 0, static_cast<float>((r * 496) & 0xFFFFF));
  fill(sd.ImageGainData(), rows, 1, 4);
  fill(sd.RateGainData(), rows, 1, 5);
  fill(sd.AdcOffsetData(), rows, 1, 6);
  fill(sd.AntiSpoofData(), rows, zel::kAntiSpoofReadings, 7);
  fill(sd.AntiSpoofAltData(), rows, zel::kSensorLineBytes, 8);
  for (zel::Baseline b : {zel::Baseline::PowerUp, zel::Baseline::PrePrint, zel::Baseline::PostPrint,
                          zel::Baseline::DriveOff, zel::Baseline::AltPowerUp, zel::Baseline::AltDriveOff})
    fill(sd.BaselineData(b), rows, zel::kSensorLineBytes, 9 + static_cast<uint32_t>(b));
  return sd;
}

// The arrays of a typical swipe as a capture writes them, with sample values of their ranges.
zel::SensorData typicalSwipe(uint32_t rows) {
  zel::SensorData sd;
  sd.SensorName() = "bench";
  fill(sd.ImageData(), rows, 240, 1);
  fill(sd.RateDataChannel(), rows, 26, 2);
  fill(sd.S0S1Data(), rows, 2, 3);
  sd.TimeStampData().SetSize(rows, 1);
  for (uint32_t r = 0; r < rows; ++r) sd.TimeStampData().Set(r, 0, static_cast<float>(100000 + r * 496));
  fill(sd.ImageGainData(), rows, 1, 4);
  fill(sd.RateGainData(), rows, 1, 5);
  fill(sd.AdcOffsetData(), rows, 1, 6);
  fill(sd.AntiSpoofData(), rows, zel::kAntiSpoofReadings, 7);
  return sd;
}

double bestMs(int runs, const std::function<bool()>& op) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!op()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

void report(const char* name, uintmax_t bytes, double ms, double plainMs) {
  std::printf("%s\t%ju\t%.3f\t%.1f\t%.2f\n", name, bytes, ms, bytes / 1e6 / (ms / 1e3), ms / plainMs);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : zel::kVArrayMaxTextRows;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (rows == 0 || rows > zel::kVArrayMaxTextRows) {
    std::fprintf(stderr, "rows must be 1 to %u\n", zel::kVArrayMaxTextRows);
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("zel-capture-bench-" + std::to_string(zel::platform::processId()));
  fs::create_directories(dir);
  const std::string capturePath = (dir / "capture.zel").string(), plainPath = (dir / "plain.bin").string();

  // The capture written and read back, beside the same number of bytes written and read in
  // large pieces with no formatting.
  auto measure = [&](const zel::SensorData& sd, int times, const char* prefix) {
    const uint32_t captureRows = sd.ImageData().Rows();
    const double writeMs = bestMs(times, [&] {
      zel::FileSensorDataOutputStream out(capturePath);
      return out.open() == 0 && out.write(sd) == 0 && out.close() == 0;
    });
    const uintmax_t bytes = fs::file_size(capturePath);
    const double readMs = bestMs(times, [&] {
      zel::FileSensorDataInputStream in(capturePath);
      zel::SensorData back;
      return in.open() == 0 && in.read(back, 0xFFFFFFFFu, nullptr) == 0 && back.ImageData().Rows() == captureRows;
    });
    std::vector<char> block(static_cast<size_t>(bytes), '7');
    const double plainWriteMs = bestMs(times, [&] {
      std::FILE* f = std::fopen(plainPath.c_str(), "wb");
      if (f == nullptr) return false;
      const bool ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
      return std::fclose(f) == 0 && ok;
    });
    const double plainReadMs = bestMs(times, [&] {
      std::FILE* f = std::fopen(plainPath.c_str(), "rb");
      if (f == nullptr) return false;
      const bool ok = std::fread(block.data(), 1, block.size(), f) == block.size();
      std::fclose(f);
      return ok;
    });
    const std::string p(prefix);
    report((p + "plain_write").c_str(), bytes, plainWriteMs, plainWriteMs);
    report((p + "capture_write").c_str(), bytes, writeMs, plainWriteMs);
    report((p + "plain_read").c_str(), bytes, plainReadMs, plainReadMs);
    report((p + "capture_read").c_str(), bytes, readMs, plainReadMs);
  };

  std::printf("# %u rows, best of %d runs; a typical swipe of 800 rows, best of %d runs\n", rows, runs, 20 * runs);
  std::printf("operation\tbytes\tbest_ms\tMB_per_s\tratio_to_plain\n");
  measure(fullSizeCapture(rows), runs, "");
  measure(typicalSwipe(800), 20 * runs, "typical_");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
