// The zelswipe tool as a user runs it: a synthesised print to a raw capture file and its
// ground truth, and a refusal of bad options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/pgm_file.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace zel {
namespace {

#ifdef ZELSWIPE_PATH

int runTool(const std::vector<std::string>& arguments, std::string* output) {
  const test::ProgramRun run = test::runProgram(ZELSWIPE_PATH, arguments);
  *output = run.output;
  return run.exitCode;
}

TEST(Zelswipe, WritesACaptureAndItsGroundTruth) {
  const std::string dir = test::scratchDir();
  std::string output;
  ASSERT_EQ(runTool({"--synth", "5", "--profile", "slow", "-o", dir + "/s.zel", "--truth", dir + "/t.pgm"}, &output),
            0)
      << output;

  SensorData sd;
  FileSensorDataInputStream in(dir + "/s.zel");
  ASSERT_EQ(in.open(), 0);
  ASSERT_EQ(in.read(sd, 0xFFFFFFFFu, nullptr), 0);
  EXPECT_EQ(sd.GetFlexTapeID(), 4);
  EXPECT_EQ(sd.ImageData().Cols(), 240u);
  EXPECT_EQ(sd.RateDataChannel().Cols(), 26u);
  EXPECT_GT(sd.ImageData().Rows(), 1800u);
  ImageProcessingEngine engine;
  EXPECT_EQ(engine.GetProcessedSensorData(sd), 0);
  EXPECT_EQ(sd.GetQualityFlags(), 0x4u) << "a slow swipe is flagged, not rejected";

  GrayPicture truth;
  std::string error;
  ASSERT_TRUE(readPgm(dir + "/t.pgm", &truth, &error)) << error;
  EXPECT_EQ(truth.width, 240);
  EXPECT_EQ(truth.height, 436);
}

TEST(Zelswipe, FlexConstructionWritesEveryChannelOfAFlexCapture) {
  const std::string dir = test::scratchDir();
  std::string output;
  ASSERT_EQ(runTool({"--construction", "flex", "--synth", "5", "--profile", "reverse", "-o", dir + "/f.zel",
                     "--truth", dir + "/ft.pgm"},
                    &output),
            0)
      << output;
  SensorData sd;
  FileSensorDataInputStream in(dir + "/f.zel");
  ASSERT_EQ(in.open(), 0);
  ASSERT_EQ(in.read(sd, 0xFFFFFFFFu, nullptr), 0);
  EXPECT_EQ(sd.GetFlexTapeID(), kRavolteFlexTapeID);
  EXPECT_EQ(sd.GetFlexVersion(), 4);
  EXPECT_EQ(sd.GetSwipeDirection(), 1u);
  EXPECT_EQ(sd.ImageData().Cols(), 266u);
  EXPECT_EQ(sd.AntiSpoofAltData().Cols(), 292u);
  EXPECT_EQ(sd.AntiSpoofAltData().Rows(), sd.ImageData().Rows() / 8);
  EXPECT_TRUE(sd.HasSpoofInputs());
  GrayPicture truth;
  std::string error;
  ASSERT_TRUE(readPgm(dir + "/ft.pgm", &truth, &error)) << error;
  EXPECT_EQ(truth.width, 200);

  EXPECT_NE(runTool({"--construction", "flex", "--synth", "1", "--profile", "sideways", "-o", "x.zel"}, &output), 0);
  EXPECT_NE(output.find("zelswipe:"), std::string::npos) << output;
  EXPECT_NE(runTool({"--construction", "belt", "--synth", "1", "-o", "x.zel"}, &output), 0);
  EXPECT_NE(output.find("zelswipe:"), std::string::npos) << output;
}

TEST(Zelswipe, HelpCarriesTheModelAndBadOptionsAreRefused) {
  std::string output;
  EXPECT_EQ(runTool({"--help"}, &output), 0);
  EXPECT_NE(output.find("Sensor model"), std::string::npos) << output;
  EXPECT_NE(output.find("rate channels"), std::string::npos) << output;
  const std::vector<std::vector<std::string>> bad = {
      {"--synth", "1", "--profile", "sideways", "-o", "x.zel"}, {"--synth", "1", "--speed", "fast", "-o", "x.zel"},
      {"--synth", "1", "--land", "40", "-o", "x.zel"}, {"--synth", "1"}, {"-o", "x.zel"},
      {"--image", "/nonexistent/print.pgm", "-o", "x.zel"}};
  for (const auto& arguments : bad) {
    EXPECT_NE(runTool(arguments, &output), 0) << arguments[0];
    EXPECT_NE(output.find("zelswipe:"), std::string::npos) << arguments[0] << ": " << output;
  }
}

#endif

}  // namespace
}  // namespace zel
