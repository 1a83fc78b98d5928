// SPDX-License-Identifier: LGPL-2.1-or-later
// The engine: names, lookup, applied marks per capture, processor selection and the handling
// of a processor that fails.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "image/processing/swipe_fixture.h"
#include "simulator/fidelity.h"
#include "platform/debug_output.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Stands in for a processor slot: counts its runs, optionally throws.
class FakeProcessor : public ImageProcessor {
 public:
  // The type handed to the base class decides which engine slot the fake takes, since
  // InstallProcessor is given nothing else.
  FakeProcessor(int32_t type, bool throws) : ImageProcessor(type), m_throws(throws) {}
  int32_t Process(SensorData& sd) override {
    ++runs;
    // Set before the throw, so a test can see that flags from a failed run survive. Status 0 is
    // set only when the run completes.
    sd.AddQualityFlags(0x10);
    if (m_throws) throw std::runtime_error("broken");
    sd.SetStatus(0);
    return 0;
  }
  // Public because tests read it through a raw pointer once the engine owns the object.
  int runs = 0;

 private:
  bool m_throws;
};

// Names and lookup differ at the edges: negative ids are named "None", while 4 has a processor but
// an empty name.
TEST(ImageProcessingEngine, ProcessorNames) {
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {{-5, "None"}, {-1, "None"}, {0, "kx7_RateCorrect"}, {1, "kx7_GainAndOffset"},
               {2, "KelvarinImageEnhancing"}, {3, "Ravolte"}, {4, ""}, {7, ""}};
  for (const auto& c : cases) EXPECT_STREQ(ImageProcessingEngine::GetProcessorName(c.type), c.name) << c.type;
}

TEST(ImageProcessingEngine, LookupMapsOutOfRangeIdsToZero) {
  ImageProcessingEngine engine;
  for (int32_t type : {0, 1, 2, 3, 4}) {
    ASSERT_NE(engine.GetProcessor(type), nullptr) << type;
    EXPECT_EQ(engine.GetProcessor(type)->GetType(), type);
  }
  EXPECT_EQ(engine.GetProcessor(9), engine.GetProcessor(0));
  EXPECT_EQ(engine.GetProcessor(-1), engine.GetProcessor(0));
}

TEST(ImageProcessingEngine, ResetClearsOnlyTheMarksAboveTheLevel) {
  ImageProcessingEngine engine;
  SensorData sd;
  for (int32_t id = 0; id < NUMIMAGEPROCESSORS; ++id) sd.MarkProcessorApplied(id);
  // The level itself is kept: with 2, marks 0, 1 and 2 stay and those from 3 up go. Level -1
  // therefore clears them all.
  engine.ResetApplied(sd, 2);
  for (int32_t id = 0; id < NUMIMAGEPROCESSORS; ++id) EXPECT_EQ(sd.IsProcessorApplied(id), id <= 2) << id;
  engine.ResetApplied(sd, -1);
  for (int32_t id = 0; id < NUMIMAGEPROCESSORS; ++id) EXPECT_FALSE(sd.IsProcessorApplied(id)) << id;
}

TEST(ImageProcessingEngine, FlexCapturesGoToTheirProcessorWhateverTheStatus) {
  ImageProcessingEngine engine;
  auto fake = std::make_unique<FakeProcessor>(kRavolteProcessorID, false);
  // Taken before the move below, which leaves the unique_ptr empty; the engine keeps the object
  // alive for the later check.
  FakeProcessor* ravolte = fake.get();
  engine.InstallProcessor(std::move(fake));
  SensorData sd;
  // Tape 8 selects the Ravolte slot, and the status of 1 set next must not stop the run.
  sd.SetFlexTapeID(8);
  sd.SetStatus(1);
  sd.AddQualityFlags(0x4);
  EXPECT_EQ(engine.GetProcessedSensorData(sd), 0);
  EXPECT_EQ(ravolte->runs, 1);
  EXPECT_EQ(sd.GetStatus(), 0u);
  // The earlier 0x4 must be gone; without clearing, the result would be 0x14.
  EXPECT_EQ(sd.GetQualityFlags(), 0x10u) << "flags are cleared before the run";
}

// Tracing on with no trace file: lines go to the debugger output, recorded here.
class ImageProcessingEngineTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = platform::setDebugOutputSink(&m_debug);
    // Enabled only after the sink is in place, so the lines of this test land in m_debug.
    VTrace::setEnabledFlag(true);
  }
  void TearDown() override {
    // The reverse of SetUp: tracing stops first, then the old sink returns, so nothing is left
    // pointing at m_debug when the fixture is destroyed.
    VTrace::setEnabledFlag(false);
    platform::setDebugOutputSink(m_previous);
  }
  // Joins all recorded lines, so a search does not depend on which line holds the text.
  std::string text() const {
    std::string all;
    for (const std::string& line : m_debug.lines()) all += line;
    return all;
  }
  platform::RecordingDebugOutput m_debug;
  platform::DebugOutputSink* m_previous = nullptr;
};

TEST_F(ImageProcessingEngineTrace, FailuresAndBadLookupsAreTraced) {
  ImageProcessingEngine engine;
  // Replaces the processor that tape 4 selects with one that throws. The engine must turn the
  // exception into -1 instead of letting it out.
  engine.InstallProcessor(std::make_unique<FakeProcessor>(kIRRateProcessorID, true));
  SensorData sd;
  sd.SetFlexTapeID(4);
  EXPECT_EQ(engine.GetProcessedSensorData(sd), -1);
  EXPECT_EQ(sd.GetQualityFlags(), 0x10u) << "flags keep what the processor set";

  // An empty flex capture: its processor rejects it.
  SensorData flex;
  // Only the IR rate slot was replaced, so this capture reaches the engine's own flex processor.
  flex.SetFlexTapeID(8);
  EXPECT_EQ(engine.GetProcessedSensorData(flex), -1);
  EXPECT_EQ(flex.GetStatus(), 1u);
  EXPECT_EQ(flex.GetQualityFlags(), 0x80000000u);

  // Out-of-range lookups say which bound they broke.
  EXPECT_EQ(engine.GetProcessor(9), engine.GetProcessor(0));
  EXPECT_EQ(engine.GetProcessor(-1), engine.GetProcessor(0));

  // The this-> is required: the new variable hides the method of the same name already within its
  // own initializer.
  const std::string text = this->text();
  EXPECT_NE(text.find("type < NUMIMAGEPROCESSORS"), std::string::npos) << text;
  EXPECT_NE(text.find("type >= FirstImageProcessorID"), std::string::npos) << text;
  EXPECT_NE(text.find("ImageProcessingEngine::GetProcessedSensorData caught exception"), std::string::npos) << text;
}

TEST(ImageProcessingEngine, InterleavedCapturesAreEachProcessed) {
  // Two handles: capture A starts, capture B starts, then A and B are polled. Marks are kept
  // per capture, so B's start does not re-arm A and A's run does not refuse B.
  ImageProcessingEngine engine;
  // One swipe fills all three captures, so any difference in the output comes from the order of
  // calls.
  const sim::SimulatedSwipe swipe = test::simulatedSwipe("normal");
  SensorData a, b, reference;
  test::fillCapture(swipe, &a);
  test::fillCapture(swipe, &b);
  test::fillCapture(swipe, &reference);
  engine.ResetApplied(reference, -1);
  // The reference is started and run alone, before the interleaving begins.
  ASSERT_EQ(engine.GetProcessedSensorData(reference), 0);

  engine.ResetApplied(a, -1);
  // Both starts come before either run. If marks lived in the engine, the run of A would leave B
  // refused.
  engine.ResetApplied(b, -1);
  EXPECT_EQ(engine.GetProcessedSensorData(a), 0);
  EXPECT_EQ(engine.GetProcessedSensorData(b), 0);
  EXPECT_EQ(b.GetDPI(), 500u);
  EXPECT_EQ(sim::processedImageBytes(a), sim::processedImageBytes(reference));
  EXPECT_EQ(sim::processedImageBytes(b), sim::processedImageBytes(reference));
  // A second run on the same capture without a new start is refused and changes nothing.
  EXPECT_EQ(engine.GetProcessedSensorData(a), -1);
  EXPECT_EQ(sim::processedImageBytes(a), sim::processedImageBytes(reference));
}

TEST(ImageProcessingEngine, ParallelRunsGiveTheSequentialResults) {
  ImageProcessingEngine engine;
  const sim::SimulatedSwipe normal = test::simulatedSwipe("normal");
  const sim::SimulatedSwipe slow = test::simulatedSwipe("slow");
  SensorData expected[2];
  test::fillCapture(normal, &expected[0]);
  test::fillCapture(slow, &expected[1]);
  // These run one after another, and without ResetApplied, as freshly filled captures carry no
  // marks yet.
  for (SensorData& sd : expected) ASSERT_EQ(engine.GetProcessedSensorData(sd), 0);

  SensorData captures[4];
  // Even indexes hold the normal swipe and odd ones the slow swipe, matching expected[i % 2]
  // below. Two threads thus work on equal input at once.
  for (int i = 0; i < 4; ++i) test::fillCapture(i % 2 ? slow : normal, &captures[i]);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&engine, &captures, i] {
      // The engine is shared but each thread touches only its own capture. The index is captured
      // by value because the loop changes it while threads run.
      engine.ResetApplied(captures[i], -1);
      engine.GetProcessedSensorData(captures[i]);
    });
  // The captures may be read only after every thread has ended. The return values were dropped, so
  // success is judged by status and image bytes.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(captures[i].GetStatus(), 0u) << i;
    EXPECT_EQ(sim::processedImageBytes(captures[i]), sim::processedImageBytes(expected[i % 2])) << i;
  }
}

}  // namespace
}  // namespace zel
