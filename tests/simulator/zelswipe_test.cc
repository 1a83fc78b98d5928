// SPDX-License-Identifier: LGPL-2.1-or-later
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

// Runs the built command-line tool as a child process and checks its exit code, its messages and
// the files it writes. Two tests read a capture back through FileSensorDataInputStream and its
// ground truth through readPgm, one test for each construction; the third covers the help and
// refused options. The runs go through runTool, which returns the exit code and overwrites the
// caller's string with stdout and stderr together, so one string serves several runs in turn. The
// tests exist only in builds that define ZELSWIPE_PATH.
int runTool(const std::vector<std::string>& arguments, std::string* output) {
  const test::ProgramRun run = test::runProgram(ZELSWIPE_PATH, arguments);
  *output = run.output;
  return run.exitCode;
}

TEST(Zelswipe, WritesACaptureAndItsGroundTruth) {
  const std::string dir = test::scratchDir();
  std::string output;
  // Fatal on failure, because everything after it reads the two files this run has to write.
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
  // A lower bound, not an exact count: more than four image lines for each of the 436 rows of the
  // truth picture checked below (1800 / 436 is about 4.1).
  EXPECT_GT(sd.ImageData().Rows(), 1800u);
  ImageProcessingEngine engine;
  EXPECT_EQ(engine.GetProcessedSensorData(sd), 0);
  // Compared for equality, so a further flag fails the test as well as a missing one. Read after
  // processing has returned 0, which shows that the flag does not become an error.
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
  // One row of this channel for every eight image rows, with the remainder dropped by the integer
  // division: 1805 image rows would need 225 here.
  EXPECT_EQ(sd.AntiSpoofAltData().Rows(), sd.ImageData().Rows() / 8);
  EXPECT_TRUE(sd.HasSpoofInputs());
  GrayPicture truth;
  std::string error;
  ASSERT_TRUE(readPgm(dir + "/ft.pgm", &truth, &error)) << error;
  EXPECT_EQ(truth.width, 200);

  // The relative output name is harmless as long as the tool refuses the options; a run that
  // wrongly went through could leave the file in the working directory.
  EXPECT_NE(runTool({"--construction", "flex", "--synth", "1", "--profile", "sideways", "-o", "x.zel"}, &output), 0);
  EXPECT_NE(output.find("zelswipe:"), std::string::npos) << output;
  EXPECT_NE(runTool({"--construction", "belt", "--synth", "1", "-o", "x.zel"}, &output), 0);
  // The exit code alone would not prove a refusal: a time-out (-2) or a program that could not be
  // executed (127) is non-zero too. The tool's own prefix shows that it ran and complained.
  EXPECT_NE(output.find("zelswipe:"), std::string::npos) << output;
}

TEST(Zelswipe, HelpCarriesTheModelAndBadOptionsAreRefused) {
  std::string output;
  EXPECT_EQ(runTool({"--help"}, &output), 0);
  EXPECT_NE(output.find("Sensor model"), std::string::npos) << output;
  EXPECT_NE(output.find("rate channels"), std::string::npos) << output;
  // Each refusal: the exit code and the first line, which names what is wrong.
  struct Bad {
    std::vector<std::string> arguments;
    // Only the beginning of that line: the tool may print more after it. The entry for the missing
    // picture stops after the prefix and so leaves the reason open.
    const char* firstLine;
  };
  const Bad bad[] = {
      {{"--synth", "1", "--profile", "sideways", "-o", "x.zel"}, "zelswipe: unknown profile"},
      {{"--synth", "1", "--speed", "fast", "-o", "x.zel"}, "zelswipe: --speed needs a number"},
      {{"--synth", "1", "--land", "40", "-o", "x.zel"}, "zelswipe: --land: value 40 is out of range"},
      {{"--synth", "1"}, "zelswipe: nothing to write"},
      {{"-o", "x.zel"}, "zelswipe: give either --synth SEED or --image FILE"},
      {{"--image", "/nonexistent/print.pgm", "-o", "x.zel"}, "zelswipe: "},
      // The print options are read alike for both constructions.
      {{"--synth", "1", "--image", "p.pgm", "-o", "x.zel"}, "zelswipe: give either --synth SEED or --image FILE"},
      {{"--construction", "flex", "-o", "x.zel"}, "zelswipe: give either --synth SEED or --image FILE"},
      {{"--construction", "flex", "--synth", "x", "-o", "x.zel"}, "zelswipe: --synth needs a seed"},
      {{"--image", "p.pgm", "--dpi", "50", "-o", "x.zel"}, "zelswipe: --dpi needs a resolution"},
      {{"--bogus", "--synth", "1"}, "zelswipe: unknown option --bogus"},
      {{"--synth", "1", "--speed"}, "zelswipe: --speed needs a value"},
      {{"--synth", "1", "-o", "x.zel", "stray"}, "zelswipe: unexpected argument stray"},
      {{"--construction=belt", "--synth", "1", "-o", "x.zel"}, "zelswipe: --construction must be ir or flex"},
      {{"--synth", "1", "--drift", "1", "-o", "x.zel"}, "zelswipe: --drift is an option of --construction flex"},
      {{"--construction", "flex", "--synth", "1", "--rebuilt", "r.pgm"},
       "zelswipe: --rebuilt is not an option of --construction flex"},
      {{"--construction", "flex", "--synth", "1", "--speed=0", "-o", "x.zel"}, "zelswipe: --speed: value 0"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.firstLine);
    EXPECT_EQ(runTool(b.arguments, &output), 1) << output;
    // With a start position of 0, rfind can only match at the very beginning, so this is a "starts
    // with" test on the first line. If the output has no newline, find gives npos and substr keeps
    // the whole text.
    EXPECT_EQ(output.substr(0, output.find('\n')).rfind(b.firstLine, 0), 0u) << output;
  }

  // The GNU forms: a value after "=", and the flex construction's help on standard output.
  const std::string dir = test::scratchDir();
  EXPECT_EQ(runTool({"--synth=3", "--profile=fast", "--output=" + dir + "/eq.zel"}, &output), 0) << output;
  // The default capture would mix stderr into the text and could not tell where the help went.
  // With stdout alone, help written to stderr leaves the output empty and the prefix check below
  // fails.
  const test::ProgramRun help = test::runProgram(ZELSWIPE_PATH, {"--construction=flex", "--help"}, {}, 30000,
                                                 test::Output::captureStdout);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.output.rfind("usage: zelswipe --construction flex", 0), 0u) << help.output;
}

#endif

}  // namespace
}  // namespace zel
