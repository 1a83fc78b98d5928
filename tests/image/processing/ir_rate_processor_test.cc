// SPDX-License-Identifier: LGPL-2.1-or-later
// The IR rate processor on whole simulated captures: flags per kind of swipe, the image it
// writes back, and captures that are malformed or do not fit the sensor's line.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "image/processing/image_processing_engine.h"
#include "image/processing/ir_rate.h"
#include "image/processing/ir_rate_image_processor.h"
#include "image/sensor_data.h"
#include "image/processing/swipe_fixture.h"
#include "simulator/fidelity.h"

namespace zel {
namespace {

struct Outcome {
  int32_t result;
  uint32_t status;
  uint32_t quality;
  uint32_t rows;
};

Outcome process(SensorData& sd) {
  ImageProcessingEngine engine;
  engine.ResetApplied(sd, -1);
  const int32_t result = engine.GetProcessedSensorData(sd);
  return {result, sd.GetStatus(), sd.GetQualityFlags(), sd.ImageData().Rows()};
}

TEST(IrRateProcessor, FlagsOfEachKindOfSwipe) {
  struct Case {
    const char* profile;
    int stillLines;  // -1: the profile's own
    uint16_t flexTapeID;
    uint32_t status;
    uint32_t quality;
    bool image;
  };
  const Case cases[] = {
      {"normal", -1, 4, 0, 0x0, true},
      {"normal", -1, 6, 0, 0x0, true},
      {"fast", -1, 4, 0, 0x10, true},
      {"too-fast", -1, 4, 1, 0x80002010, true},
      {"slow", -1, 4, 0, 0x4, true},
      {"too-slow", -1, 4, 1, 0x80000004, true},
      // Fast with no idle lines: the fingertip comes before line 240.
      {"fast", 0, 4, 1, 0x80002010, true},
      // Too few channels crossed: no image, and result bit 0x2000 is not carried over.
      {"too-short", -1, 4, 1, 0x80000000, false},
      // A construction without a position table: no rows and no flag.
      {"normal", -1, 5, 0, 0x0, false},
  };
  for (const Case& c : cases) {
    const sim::SimulatedSwipe swipe = test::simulatedSwipe(c.profile, [&](sim::SwipeDescription& d) {
      d.flexTapeID = c.flexTapeID;
      if (c.stillLines >= 0) d.stillLines = c.stillLines, d.emptyLines = 0;
    });
    SensorData sd;
    test::fillCapture(swipe, &sd);
    const Outcome o = process(sd);
    const std::string what = std::string(c.profile) + " on FlexTapeID " + std::to_string(c.flexTapeID);
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_EQ(o.quality, c.quality) << what;
    EXPECT_EQ(o.result, c.status == 0 ? 0 : -1) << what;
    if (c.image) {
      EXPECT_GT(o.rows, 200u) << what;
      EXPECT_EQ(sd.ImageData().Cols(), 240u) << what;
    } else {
      EXPECT_EQ(o.rows, 0u) << what;
    }
    EXPECT_EQ(sd.GetDPI(), 500u) << what;
    EXPECT_EQ(sd.GetYAxisDPI(), 250u) << what;
  }
}

TEST(IrRateProcessor, BorderResultsAreNotCarriedIntoTheQualityFlags) {
  // Result bit 0x1000 alone (the finger touches one side but is wide) is not passed on: the
  // capture is accepted with no flag. With a narrow finger it rejects, and only the rejection
  // shows.
  struct Case {
    int offset;
    uint32_t result;
    uint32_t quality;
  };
  const Case cases[] = {{0, 0x0, 0x0}, {100, 0x1000, 0x0}, {-100, 0x1000, 0x0}, {150, 0x80001000, 0x80000000}};
  for (const Case& c : cases) {
    const sim::SimulatedSwipe swipe =
        test::simulatedSwipe("normal", [&](sim::SwipeDescription& d) { d.sidewaysOffset = c.offset; });
    SensorData sd;
    test::fillCapture(swipe, &sd);
    std::vector<uint8_t> lines;
    ASSERT_TRUE(IR_Rate_ImageProcessor::RebuildLines(sd, 4000, &lines));
    IR_Rate component;
    ASSERT_EQ(component.StartNewSwipe({}), ir_rate::kStatusOk);
    component.AddLines(lines.data(), lines.size());
    component.Finish();
    std::vector<uint8_t> image(500 * 240);
    EXPECT_EQ(component.TakeResult(image.data(), 500).flags, c.result) << "offset " << c.offset;
    const Outcome o = process(sd);
    EXPECT_EQ(o.quality, c.quality) << "offset " << c.offset;
    EXPECT_EQ(o.status, c.quality ? 1u : 0u) << "offset " << c.offset;
  }
}

TEST(IrRateProcessor, WritesTheReconstructionIntoTheImageChannel) {
  const sim::SimulatedSwipe swipe = test::simulatedSwipe("normal");
  SensorData sd;
  test::fillCapture(swipe, &sd);
  ASSERT_EQ(process(sd).result, 0);
  const Image& image = sd.ImageData();
  EXPECT_EQ(image.Cols(), 240u);
  EXPECT_EQ(image.GetNumberRowsInImage(), image.Rows());
  EXPECT_EQ(image.GetMinFingerRow(), 0u);
  EXPECT_EQ(image.GetMaxFingerRow(), image.Rows() - 1);
  const std::vector<uint8_t> bytes = sim::processedImageBytes(sd);
  const sim::Fidelity f = sim::measureFidelity(bytes.data(), static_cast<int>(image.Rows()), swipe.truth);
  EXPECT_GT(f.ncc, 0.75);
  EXPECT_LE(std::abs(f.shift), 3);
}

TEST(IrRateProcessor, FlatRateChannelsGiveNoTrackedChannels) {
  // Every line reads edge 26: one channel crossed, the capture is rejected without an image.
  sim::SimulatedSwipe swipe = test::simulatedSwipe("normal");
  for (float& v : swipe.rate) v = -20.0f;
  SensorData sd;
  test::fillCapture(swipe, &sd);
  const Outcome o = process(sd);
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.quality, 0x80000000u);
  EXPECT_EQ(o.rows, 0u);
}

TEST(IrRateProcessor, FaintImageIsAcceptedBlank) {
  // Kept as the sensor's reference does it: a faint print leaves every column's variance at
  // 500 or less, the margins whiten the whole image and nothing is flagged.
  sim::SimulatedSwipe swipe = test::simulatedSwipe("normal");
  for (float& v : swipe.image) v = -110.0f + (v + 110.0f) * 0.3f;
  SensorData sd;
  test::fillCapture(swipe, &sd);
  const Outcome o = process(sd);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.quality, 0u);
  EXPECT_GT(o.rows, 300u);
  for (uint8_t b : sim::processedImageBytes(sd)) ASSERT_EQ(b, 255);
}

TEST(IrRateProcessor, EmptyAppliedOrRejectedCaptures) {
  ImageProcessingEngine engine;
  IR_Rate_ImageProcessor processor;

  SensorData empty;
  EXPECT_EQ(processor.Process(empty), -1);
  EXPECT_EQ(empty.GetStatus(), 1u);
  EXPECT_EQ(empty.GetQualityFlags(), 0x4u);
  EXPECT_TRUE(processor.IsApplied(empty));
  EXPECT_EQ(empty.GetDPI(), 0u) << "nothing was rebuilt";

  // Once applied, a second run leaves the capture as it is.
  SensorData sd;
  test::fillCapture(test::simulatedSwipe("normal"), &sd);
  ASSERT_EQ(processor.Process(sd), 0);
  const uint32_t rows = sd.ImageData().Rows();
  sd.SetDPI(7);
  EXPECT_EQ(processor.Process(sd), -1);
  EXPECT_EQ(sd.ImageData().Rows(), rows);
  EXPECT_EQ(sd.GetDPI(), 7u);

  // A capture already rejected is marked applied and left alone.
  SensorData rejected;
  test::fillCapture(test::simulatedSwipe("normal"), &rejected);
  const uint32_t rawRows = rejected.ImageData().Rows();
  rejected.SetStatus(1);
  EXPECT_EQ(processor.Process(rejected), -1);
  EXPECT_TRUE(processor.IsApplied(rejected));
  EXPECT_EQ(rejected.ImageData().Rows(), rawRows);
  EXPECT_EQ(rejected.GetDPI(), 0u);
}

TEST(IrRateProcessor, GeometryThatDoesNotFitTheLineIsRejected) {
  struct Case {
    uint32_t imageCols, rateCols;
    bool fits;
  };
  // 240 + 26 is the sensor's own; the software sensor's 235 + 36 would run past the line.
  const Case cases[] = {{240, 26, true}, {235, 36, false}, {292, 26, false}, {240, 27, false}};
  for (const Case& c : cases) {
    SensorData sd;
    test::fillCapture(test::simulatedSwipe("normal"), &sd);
    const uint32_t rows = sd.ImageData().Rows();
    sd.ImageData().Clear(true);
    sd.ImageData().SetSize(rows, c.imageCols);
    sd.RateDataChannel().Clear(true);
    sd.RateDataChannel().SetSize(rows, c.rateCols);
    std::vector<uint8_t> lines;
    EXPECT_EQ(IR_Rate_ImageProcessor::RebuildLines(sd, 4000, &lines), c.fits) << c.imageCols << "+" << c.rateCols;
    const Outcome o = process(sd);
    if (!c.fits) {
      EXPECT_EQ(o.status, 1u) << c.imageCols << "+" << c.rateCols;
      EXPECT_EQ(o.quality, 0x80000000u) << c.imageCols << "+" << c.rateCols;
      EXPECT_EQ(o.rows, rows) << "the raw image stays";
    } else {
      EXPECT_EQ(lines.size(), static_cast<size_t>(rows) * 292);
    }
  }
}

TEST(IrRateProcessor, ChannelsOfOtherShapesAndOddValuesAreSafe) {
  // Played-back files may carry short or missing channels and any float: the rebuild reads
  // what is there and the run ends with a status, never outside a buffer.
  struct Case {
    const char* what;
    void (*damage)(SensorData&);
  };
  const Case cases[] = {
      {"rate channel shorter than the image",
       [](SensorData& sd) { sd.RateDataChannel().SetSize(sd.ImageData().Rows() / 2, 26); }},
      {"no rate channel", [](SensorData& sd) { sd.RateDataChannel().Clear(true); }},
      {"no time stamps or calibration",
       [](SensorData& sd) {
         sd.TimeStampData().Clear(true);
         sd.S0S1Data().Clear(true);
         sd.ImageGainData().Clear(true);
       }},
      {"huge, negative and NaN values",
       [](SensorData& sd) {
         sd.ImageData().Set(10, 10, 1e30f);
         sd.ImageData().Set(11, 10, -1e30f);
         sd.ImageData().Set(12, 10, std::numeric_limits<float>::quiet_NaN());
         sd.RateDataChannel().Set(10, 3, std::numeric_limits<float>::infinity());
         sd.TimeStampData().Set(10, 0, -1e30f);
       }},
      {"a single row", [](SensorData& sd) { sd.ImageData().SetSize(1, 240); }},
  };
  for (const Case& c : cases) {
    SensorData sd;
    test::fillCapture(test::simulatedSwipe("normal"), &sd);
    c.damage(sd);
    const Outcome o = process(sd);
    EXPECT_TRUE(o.result == 0 || o.result == -1) << c.what;
    EXPECT_LE(sd.ImageData().Rows(), 500u) << c.what;
    EXPECT_EQ(o.status == 1, (o.quality & 0x80000000u) != 0) << c.what;
  }
}

TEST(IrRateProcessor, RebuiltLinesCarryTheSensorBytes) {
  SensorData sd;
  test::fillCapture(test::simulatedSwipe("normal"), &sd);
  sd.ImageData().Set(3, 0, 100.4f);   // image columns are complemented
  sd.RateDataChannel().Set(3, 0, -2.5f);  // half away from zero
  sd.TimeStampData().Set(3, 0, 0xFFFFE.Cp0f);
  std::vector<uint8_t> lines;
  ASSERT_TRUE(IR_Rate_ImageProcessor::RebuildLines(sd, 4000, &lines));
  const uint8_t* line = lines.data() + 3 * 292;
  EXPECT_EQ(line[0], 1);
  EXPECT_EQ(line[1], 254);
  EXPECT_EQ(line[2] | (line[3] << 8), 0xFFFF);  // 0xFFFFE.C + 0.5 truncated, low 16 bits
  EXPECT_EQ(line[6], 255 - (100 + 128));
  EXPECT_EQ(line[246], -3 + 128);
  EXPECT_EQ(line[272], 32 + 128);  // rate gain
  EXPECT_EQ(line[273], 56 + 128);  // image gain
  EXPECT_EQ(line[274] | (line[275] << 8), 8);
  for (int i = 276; i < 292; ++i) EXPECT_EQ(line[i], 0) << i;
}

TEST(IrRateComponent, OperationStatusesAndTheEndOfTheLineStream) {
  const ir_rate::Operations& ops = ir_rate::operations();
  EXPECT_EQ(&ops, &ir_rate::operations());
  EXPECT_EQ(ops.process(nullptr, 0), ir_rate::kStatusNoContext);
  EXPECT_EQ(ops.addData(nullptr, nullptr, 0, true), ir_rate::kStatusNoContext);
  EXPECT_EQ(ops.releaseTable(&ops), ir_rate::kStatusOk);

  SensorData sd;
  test::fillCapture(test::simulatedSwipe("normal"), &sd);
  std::vector<uint8_t> lines;
  ASSERT_TRUE(IR_Rate_ImageProcessor::RebuildLines(sd, 4000, &lines));
  const size_t n = lines.size() / 292;

  // Fed in uneven pieces, processed as it arrives: 0 until the final data, then 201.
  ir_rate::Context* cx = nullptr;
  ASSERT_EQ(ops.create(&cx, ir_rate::kDefaultOptions, 4), ir_rate::kStatusOk);
  size_t fed = 0;
  for (size_t piece : {1000u, 292u * 3, 77u}) {
    EXPECT_EQ(ops.addData(cx, lines.data() + fed, piece, false), ir_rate::kStatusOk);
    fed += piece;
    EXPECT_EQ(ops.process(cx, 0), ir_rate::kStatusOk);
  }
  ops.addData(cx, lines.data() + fed, lines.size() - fed, true);
  EXPECT_EQ(ops.process(cx, 0), ir_rate::kStatusDone);
  std::unique_ptr<ir_rate::Result> pieces;
  ASSERT_EQ(ops.takeResult(cx, &pieces), ir_rate::kStatusOk);
  ops.destroy(cx);

  IR_Rate whole;
  whole.StartNewSwipe({});
  whole.AddLines(lines.data(), lines.size());
  ASSERT_EQ(whole.Finish(), ir_rate::kStatusDone);
  std::vector<uint8_t> image(500 * 240);
  const IR_Rate::Output out = whole.TakeResult(image.data(), 500);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->rows, out.rows);
  EXPECT_EQ(pieces->flags, out.flags);
  image.resize(static_cast<size_t>(out.rows) * 240);
  EXPECT_EQ(pieces->image, image);
  // A caller that takes fewer rows gets just those.
  IR_Rate few;
  few.StartNewSwipe({});
  few.AddLines(lines.data(), lines.size());
  few.Finish();
  std::vector<uint8_t> ten(10 * 240);
  EXPECT_EQ(few.TakeResult(ten.data(), 10).rows, 10);
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), image.begin()));

  // A line whose first byte is not 1 ends the stream: the same as a capture cut there.
  const size_t cut = n - 60;
  std::vector<uint8_t> marked = lines;
  marked[cut * 292] = 0;
  IR_Rate a, b;
  a.StartNewSwipe({});
  a.AddLines(marked.data(), marked.size());
  b.StartNewSwipe({});
  b.AddLines(lines.data(), cut * 292);
  EXPECT_EQ(a.Finish(), b.Finish());
  std::vector<uint8_t> ia(500 * 240), ib(500 * 240);
  const IR_Rate::Output oa = a.TakeResult(ia.data(), 500);
  const IR_Rate::Output ob = b.TakeResult(ib.data(), 500);
  EXPECT_EQ(oa.rows, ob.rows);
  EXPECT_EQ(oa.flags, ob.flags);
  EXPECT_EQ(ia, ib);

  // Nothing at all: no tracked channels, an empty image.
  IR_Rate empty;
  empty.StartNewSwipe({});
  EXPECT_EQ(empty.Finish(), ir_rate::kStatusEmptyImage);
  const IR_Rate::Output none = empty.TakeResult(image.data(), 500);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.flags, 0x80002000u);
}

TEST(IrRateProcessor, LinesBeyondTheStoreAreDropped) {
  // A very slow swipe longer than the 4000-line store: the result is that of its first 4000 lines.
  const sim::SimulatedSwipe swipe = test::simulatedSwipe("too-slow", [](sim::SwipeDescription& d) {
    d.speed = 5;
    d.maxLines = 4600;
  });
  ASSERT_GT(swipe.lines, 4000);
  SensorData full;
  test::fillCapture(swipe, &full);
  sim::SimulatedSwipe cut = swipe;
  cut.lines = 4000;
  cut.image.resize(4000 * 240);
  cut.rate.resize(4000 * 26);
  cut.s0.resize(4000), cut.s1.resize(4000), cut.stamps.resize(4000);
  SensorData first;
  test::fillCapture(cut, &first);
  const Outcome a = process(full);
  const Outcome b = process(first);
  EXPECT_EQ(a.quality, b.quality);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(sim::processedImageBytes(full), sim::processedImageBytes(first));
}

}  // namespace
}  // namespace zel
