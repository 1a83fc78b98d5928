// SPDX-License-Identifier: LGPL-2.1-or-later
// Times writing and reading a full-size raw capture file (every array at the largest size the
// text form allows: 12000 rows, 292 columns where a channel has that many) beside a plain
// write and read of a file of the same size, and prints the ratios; then the same for the file
// of a typical swipe (800 lines of a 240-column image, 26 rate columns, the per-line channels
// and no baselines), whose write and read must each stay well under a millisecond.
// Each operation runs in turns with its plain one. Output, one tab-separated line per operation:
//   operation  bytes  best_ms  median_ms  MB_per_s(best)  ratio_to_plain(best)  median_ratio
// Usage: zel_capture_file_bench [rows] [runs]   (defaults 12000, 5)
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

// Times of a pair of operations run in turns (the order swapped every run), so that both see
// the same state of the machine; before each timed run, prepare(first) (not timed) sets the
// scene for the one about to run.
struct Times {
  std::vector<double> first, second;
};

double elapsedMs(const std::function<bool()>& op) {
  const auto start = std::chrono::steady_clock::now();
  if (!op()) {
    std::fprintf(stderr, "operation failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Times inTurns(int runs, const std::function<void(bool)>& prepare, const std::function<bool()>& first,
              const std::function<bool()>& second) {
  Times t;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool firstNow = (i + k) % 2 == 0;
      prepare(firstNow);
      (firstNow ? t.first : t.second).push_back(elapsedMs(firstNow ? first : second));
    }
  }
  return t;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const std::string& name, uintmax_t bytes, const std::vector<double>& ms,
            const std::vector<double>& plainMs) {
  std::printf("%s\t%ju\t%.3f\t%.3f\t%.1f\t%.2f\t%.2f\n", name.c_str(), bytes, best(ms), median(ms),
              bytes / 1e6 / (best(ms) / 1e3), best(ms) / best(plainMs), median(ms) / median(plainMs));
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : zel::kVArrayMaxTextRows;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (rows == 0 || rows > zel::kVArrayMaxTextRows) {
    std::fprintf(stderr, "rows must be 1 to %u\n", zel::kVArrayMaxTextRows);
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("zel-capture-bench-" + std::to_string(zel::platform::processId()));
  fs::create_directories(dir);
  const std::string capturePath = (dir / "capture.zel").string(), plainPath = (dir / "plain.bin").string();

  // The capture written and read back, beside the same number of bytes written and read in
  // large pieces with no formatting. Both writes make a new file (the earlier one removed,
  // untimed): replacing a file whose pages are still being written back costs the kernel far
  // more, and more unevenly, than the writing itself.
  auto measure = [&](const zel::SensorData& sd, int times, const char* prefix) {
    const uint32_t captureRows = sd.ImageData().Rows();
    auto writeCapture = [&] {
      zel::FileSensorDataOutputStream out(capturePath);
      return out.open() == 0 && out.write(sd) == 0 && out.close() == 0;
    };
    elapsedMs(writeCapture);  // the size of the file, and a first run
    const uintmax_t bytes = fs::file_size(capturePath);
    std::vector<char> block(static_cast<size_t>(bytes), '7');
    auto writePlain = [&] {
      std::FILE* f = std::fopen(plainPath.c_str(), "wb");
      if (f == nullptr) return false;
      const bool ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
      return std::fclose(f) == 0 && ok;
    };
    const Times writes = inTurns(
        times,
        [&](bool plain) {
      std::error_code ec;
      fs::remove(plain ? plainPath : capturePath, ec);
        },
        writePlain, writeCapture);
    const Times reads = inTurns(
        times, [](bool) {},
        [&] {
      std::FILE* f = std::fopen(plainPath.c_str(), "rb");
      if (f == nullptr) return false;
      const bool ok = std::fread(block.data(), 1, block.size(), f) == block.size();
      std::fclose(f);
      return ok;
        },
        [&] {
      zel::FileSensorDataInputStream in(capturePath);
      zel::SensorData back;
      return in.open() == 0 && in.read(back, 0xFFFFFFFFu, nullptr) == 0 && back.ImageData().Rows() == captureRows;
    });
    const std::string p(prefix);
    report(p + "plain_write", bytes, writes.first, writes.first);
    report(p + "capture_write", bytes, writes.second, writes.first);
    report(p + "plain_read", bytes, reads.first, reads.first);
    report(p + "capture_read", bytes, reads.second, reads.first);
  };

  std::printf("# %u rows, %d runs; a typical swipe of 800 rows, %d runs; each beside its plain operation in turns\n",
              rows, runs, 20 * runs);
  std::printf("operation\tbytes\tbest_ms\tmedian_ms\tMB_per_s\tratio_to_plain\tmedian_ratio\n");
  measure(fullSizeCapture(rows), runs, "");
  measure(typicalSwipe(800), 20 * runs, "typical_");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
