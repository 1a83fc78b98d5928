// SPDX-License-Identifier: LGPL-2.1-or-later
// Synthesised prints swiped by the simulator and rebuilt by the engine, and the same through
// a raw capture file.
#include <gtest/gtest.h>

#include <string>

#include "image/file_sensor_data_input_stream.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "simulator/capture_file.h"
#include "simulator/fidelity.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"
#include "support/test_support.h"

namespace zel {
namespace {

// Supplies one synthetic finger, built on first use from a fixed seed and then shared, so that
// results differ by swipe and not by print. The tests simulate a swipe over a finger, turn it into
// SensorData and let the engine replace the raw lines with the rebuilt image in place. That image
// is then scored against the swipe's ground truth, or compared with the one obtained through a
// capture file.
const sim::FingerModel& synthesisedModel() {
  static const sim::FingerModel model = [] {
    sim::SynthesisOptions options;
    options.seed = 3;
    sim::FingerModel m;
    std::string error;
    // EXPECT is needed here, as a failing ASSERT returns without a value and this lambda returns a
    // model.
    EXPECT_TRUE(sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &m, &error)) << error;
    return m;
  }();
  return model;
}

struct SwipeRun {
  sim::SimulatedSwipe swipe;
  SensorData sd;
  int32_t result = 0;
};

// Returns void so that ASSERT_TRUE can be used. With an unknown profile it stops early, `result`
// stays 0 and the calling test carries on.
void run(const std::string& profile, SwipeRun* r) {
  sim::SwipeDescription d;
  ASSERT_TRUE(sim::profileByName(profile, &d)) << profile;
  r->swipe = sim::simulateSwipe(synthesisedModel(), d);
  sim::fillSensorData(r->swipe, &r->sd);
  ImageProcessingEngine engine;
  engine.ResetApplied(r->sd, -1);
  r->result = engine.GetProcessedSensorData(r->sd);
}

TEST(SwipeEndToEnd, SynthesisedPrintThroughTheSensorModel) {
  SwipeRun normal;
  run("normal", &normal);
  EXPECT_EQ(normal.result, 0);
  EXPECT_EQ(normal.sd.GetStatus(), 0u);
  EXPECT_EQ(normal.sd.GetQualityFlags() & 0x80000000u, 0u);
  const int rows = static_cast<int>(normal.sd.ImageData().Rows());
  // The engine may lose up to 60 rows of the truth but may not add any.
  EXPECT_GE(rows, normal.swipe.truth.expectedRows - 60);
  EXPECT_LE(rows, normal.swipe.truth.expectedRows);
  const std::vector<uint8_t> bytes = sim::processedImageBytes(normal.sd);
  const sim::Fidelity f = sim::measureFidelity(bytes.data(), rows, normal.swipe.truth);
  // The sensor model's reference reaches about 0.83 on real prints.
  EXPECT_GT(f.ncc, 0.78);
  EXPECT_GT(f.blockNcc, 0.80);

  SwipeRun tooFast;
  run("too-fast", &tooFast);
  EXPECT_EQ(tooFast.result, -1);
  EXPECT_EQ(tooFast.sd.GetStatus(), 1u);
  // Masking leaves room for further flags but demands both of these bits; the too-short swipe
  // below must show the top bit alone.
  EXPECT_EQ(tooFast.sd.GetQualityFlags() & 0x80000010u, 0x80000010u);

  SwipeRun tooShort;
  run("too-short", &tooShort);
  EXPECT_EQ(tooShort.sd.GetStatus(), 1u);
  EXPECT_EQ(tooShort.sd.GetQualityFlags(), 0x80000000u);
  EXPECT_EQ(tooShort.sd.ImageData().Rows(), 0u);
}

TEST(SwipeEndToEnd, RawCaptureFileGivesTheSameImage) {
  sim::SwipeDescription d;
  sim::profileByName("normal", &d);
  const sim::SimulatedSwipe swipe = sim::simulateSwipe(synthesisedModel(), d);
  SensorData original;
  sim::fillSensorData(swipe, &original);
  const std::string path = test::scratchDir() + "/swipe.zel";
  std::string error;
  // The file has to be written before the engine runs, because processing overwrites the raw lines
  // in `original`.
  ASSERT_TRUE(sim::writeCaptureFile(original, path, &error)) << error;

  SensorData loaded;
  FileSensorDataInputStream in(path);
  ASSERT_EQ(in.open(), 0);
  ASSERT_EQ(in.read(loaded, 0xFFFFFFFFu, nullptr), 0);
  in.close();
  EXPECT_EQ(loaded.GetFlexTapeID(), 4);
  // Nothing has been processed yet, so the row count is still the number of raw sensor lines.
  EXPECT_EQ(loaded.ImageData().Rows(), static_cast<uint32_t>(swipe.lines));
  EXPECT_EQ(loaded.RateDataChannel().Cols(), 26u);

  ImageProcessingEngine engine;
  ASSERT_EQ(engine.GetProcessedSensorData(original), 0);
  ASSERT_EQ(engine.GetProcessedSensorData(loaded), 0);
  // Equality is byte for byte, so the file format may lose nothing that affects the image.
  EXPECT_EQ(sim::processedImageBytes(loaded), sim::processedImageBytes(original));
}

TEST(SwipeEndToEnd, RealPrintsOnANormalSwipe) {
  const std::string dir = test::fingerprintDir();
  if (dir.empty()) GTEST_SKIP() << "no folder of real fingerprint images beside the repository";
  // The clean prints must rebuild well; a low figure points to a fault in the chain.
  for (const char* name : {"fvc2002_db1b_102_1", "fvc2004_db1b_103_1"}) {
    GrayPicture picture;
    std::string error;
    ASSERT_TRUE(readPgm(dir + "/" + name + ".pgm", &picture, &error)) << error;
    sim::FingerModel model;
    ASSERT_TRUE(sim::buildFingerModel(picture, {}, &model, &error)) << error;
    sim::SwipeDescription d;
    sim::profileByName("normal", &d);
    const sim::SimulatedSwipe swipe = sim::simulateSwipe(model, d);
    SensorData sd;
    sim::fillSensorData(swipe, &sd);
    ImageProcessingEngine engine;
    // A failure here ends the whole test, while a low score below still lets the next print run.
    ASSERT_EQ(engine.GetProcessedSensorData(sd), 0) << name;
    const std::vector<uint8_t> bytes = sim::processedImageBytes(sd);
    const sim::Fidelity f = sim::measureFidelity(bytes.data(), static_cast<int>(sd.ImageData().Rows()), swipe.truth);
    EXPECT_GT(f.ncc, 0.8) << name;
  }
}

}  // namespace
}  // namespace zel
