// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the seed corpus of the fuzz targets: raw capture files and array texts as our
// writer produces them. Usage: zel_fuzz_make_corpus <corpus folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"

namespace {

namespace fs = std::filesystem;

void fill(zel::VArray& a, uint32_t rows, uint32_t cols, int base) {
  a.SetSize(rows, cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) a.Set(r, c, static_cast<float>((base + r * 7 + c * 3) % 256 - 128));
}

// Builds a capture whose per-row channels share one row count. flex switches the tape id, flex
// version, swipe direction and reversed flag together; spoof fills the channels that otherwise
// stay as a new SensorData leaves them.
zel::SensorData capture(uint32_t rows, uint32_t imageCols, uint32_t rateCols, bool flex, bool spoof) {
  zel::SensorData sd;
  sd.SensorName() = "Kx7";
  sd.SensorConfig() = "c";
  sd.SensorVersion() = "1.0";
  sd.SetFlexTapeID(flex ? zel::kRavolteFlexTapeID : 4);
  sd.SetFlexVersion(flex ? 5 : 0);
  sd.SetSwipeDirection(flex ? 1 : 0);
  sd.ImageData().setReversed(flex);
  fill(sd.ImageData(), rows, imageCols, 1);
  fill(sd.RateDataChannel(), rows, rateCols, 2);
  fill(sd.S0S1Data(), rows, 2, 3);
  sd.TimeStampData().SetSize(rows, 1);
  // A 20-bit counter started near its end, so that it wraps on the second row: row 0 holds
  // 1048320, row 1 holds 1048800 - 1048576 = 224 and row 2 holds 704.
  for (uint32_t r = 0; r < rows; ++r) sd.TimeStampData().Set(r, 0, static_cast<float>((0xFFF00 + r * 480) & 0xFFFFF));
  fill(sd.ImageGainData(), rows, 1, 4);
  fill(sd.RateGainData(), rows, 1, 5);
  fill(sd.AdcOffsetData(), rows, 1, 6);
  if (spoof) {
    fill(sd.AntiSpoofData(), rows, zel::kAntiSpoofReadings, 7);
    fill(sd.AntiSpoofAltData(), 1, zel::kSensorLineBytes, 8);
    for (zel::Baseline b : {zel::Baseline::PowerUp, zel::Baseline::PrePrint, zel::Baseline::PostPrint,
                            zel::Baseline::DriveOff, zel::Baseline::AltPowerUp, zel::Baseline::AltDriveOff})
      fill(sd.BaselineData(b), 1, zel::kSensorLineBytes, 9 + static_cast<int>(b));
  }
  // As 37 is odd, the product cut to 16 bits still differs for every index below 65536.
  for (uint32_t i = 0; i < zel::kSensorParameterCount; ++i) sd.SetParameter(i, static_cast<uint16_t>(i * 37));
  return sd;
}

bool writeCapture(const std::string& path, const zel::SensorData& sd, bool raw) {
  zel::FileSensorDataOutputStream out(path);
  if (out.open() != 0 || out.write(sd) != 0) return false;
  if (raw) {
    // 600 is 2 x 292 + 16, so the data does not end on a multiple of the 292 passed with it.
    std::vector<uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    if (out.writeRawData(bytes.data(), 600, 292) != 0) return false;
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The string's own length is written, so the zero bytes of a mask survive; the temporary stream
// closes at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path captures = root / "capture_file", arrays = root / "array_text";
  fs::create_directories(captures);
  fs::create_directories(arrays);

  // Each later capture is built and written only while ok still holds, so the first failure skips
  // the rest and sets the exit code to 1.
  bool ok = writeCapture((captures / "plain.zel").string(), capture(4, 8, 3, false, false), false);
  ok = ok && writeCapture((captures / "flex_spoof.zel").string(), capture(3, 6, 2, true, true), false);
  ok = ok && writeCapture((captures / "raw.zel").string(), capture(2, 4, 2, false, false), true);
  ok = ok && writeCapture((captures / "empty.zel").string(), zel::SensorData(), false);
  // The older layout: one data section of calibration, image and rate values per row.
  std::string older = "[FPHEADER]\nSensorName=old\nnumImageRows=2\nnumImageChannels=90\nnumRateChannels=17\n[FPDATA]\n";
  for (int r = 0; r < 2; ++r) {
    // 2 + 90 + 15 = 107 values per row, which is the header's 90 image channels plus its 17 rate
    // channels. Row 0 starts at -128 and row 1 at 31 - 128 = -97.
    for (int c = 0; c < 2 + 90 + 15; ++c) older += (c ? "," : "") + std::to_string((r * 31 + c) % 256 - 128);
    older += "\n";
  }
  writeFile(captures / "older.zel", older);

  // Array texts, each after four bytes of value mask.
  const std::string allOnes("\xFF\xFF\xFF\xFF", 4), lowByte("\xFF\x00\x00\x00", 4);
  const std::string full = readAll((captures / "flex_spoof.zel").string());
  // 14 is the length of the section heading with its line end, so the text starts at the array
  // itself.
  const size_t image = full.find("[FPIMAGEDATA]\n") + 14;
  writeFile(arrays / "image", allOnes + full.substr(image, full.find("[FPRATEDATA]") - image));
  const size_t baseline = full.find("[POWERUPBASELINE]\n") + 18;
  // The target reads the mask low byte first, so FF 00 00 00 becomes 0x000000FF.
  writeFile(arrays / "baseline", lowByte + full.substr(baseline, full.find("[PREPRINTBASELINE]") - baseline));
  // Three rows of no columns: each row is still present as an empty line.
  writeFile(arrays / "no_columns", allOnes + "3, 0\n\n\n\n");
  writeFile(arrays / "fractions", allOnes + ":f\n2, 3\n1.9,-3.5,7\n-128,127,0\n");
  if (!ok) std::fprintf(stderr, "writing the corpus failed\n");
  return ok ? 0 : 1;
}
