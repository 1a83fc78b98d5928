// SPDX-License-Identifier: LGPL-2.1-or-later
// Kx7 handing raw lines to the parser with the parameters it configured from a simulated
// unit: the encoded swipe comes back as the simulated capture, for the unit's own geometry
// and for units that mirror, reverse the polarity or scramble.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image/sensor_data.h"
#include "raw_line_fixture.h"
#include "sensor/event_notifier.h"
#include "sensor/kx7.h"
#include "service/core/kx7_unit.h"
#include "service_fixture.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/raw_line_encoder.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"
#include "unit_notices.h"

namespace zel {
namespace {

const SensorData& simulatedSwipe() {
  static const SensorData sd = [] {
    sim::SynthesisOptions options;
    options.seed = 5;
    sim::FingerModel model;
    std::string error;
    EXPECT_TRUE(sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &model, &error)) << error;
    sim::SwipeDescription d;
    EXPECT_TRUE(sim::profileByName("normal", &d));
    SensorData out;
    sim::fillSensorData(sim::simulateSwipe(model, d), &out);
    return out;
  }();
  return sd;
}

class Kx7Parse : public test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    ASSERT_TRUE(notices.start());
  }
  void TearDown() override {
    sensor.reset();
    notices.stop();
    destroyEventNotifier();
    InProcessService::TearDown();
  }
  // Serves unit 0 with the given geometry and opens a Kx7 on it once the insertion has been
  // told, so that the notice does not reopen the sensor under the test.
  void openUnitWith(const service::Kx7Geometry& unitGeometry) {
    core->units().registerKind("variant", [unitGeometry](uint32_t unit) {
      return std::make_shared<service::Kx7Unit>(unit, unitGeometry);
    });
    ASSERT_TRUE(core->insertUnit(0, "variant"));
    ASSERT_TRUE(notices.next("inserted", 0));
    sensor = std::make_unique<Kx7>(nullptr, 0, "", "", 0, 0);
    int32_t status = -1;
    ASSERT_TRUE(sensor->open(&status, 0, false, false)) << status;
  }
  void closeUnit() {
    sensor.reset();
    ASSERT_TRUE(core->removeUnit(0));
    ASSERT_TRUE(notices.next("removed", 0));
  }

  test::UnitNotices notices;
  std::unique_ptr<Kx7> sensor;
};

TEST_F(Kx7Parse, RawDataGivesBackTheEncodedCapture) {
  struct Variant {
    const char* name;
    bool mirrored;
    bool reversedPolarity;
    bool scrambled;
  };
  const Variant variants[] = {
      {"the unit's geometry", false, false, false},
      {"mirrored, reversed polarity", true, true, false},
      {"scrambled", false, false, true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    service::Kx7Geometry unitGeometry = service::defaultKx7Geometry();
    unitGeometry.parameters[param::kImageMirrored] = v.mirrored ? 1 : 0;
    unitGeometry.parameters[param::kPolarityReversed] = v.reversedPolarity ? 1 : 0;
    unitGeometry.parameters[param::kDataEncryption] = v.scrambled ? 1 : 0;
    unitGeometry.parameters[param::kEncryptionValue] = v.scrambled ? 0x3C5A : 0;
    ASSERT_NO_FATAL_FAILURE(openUnitWith(unitGeometry));

    // The capture as the unit's sensor delivers it: its parameters, name and direction.
    SensorData expected = simulatedSwipe();
    sim::SensorGeometry g = sim::kx7Geometry(4);
    std::copy(unitGeometry.parameters.begin(), unitGeometry.parameters.end(), g.parameters.begin());
    for (uint32_t i = 0; i < kSensorParameterCount; ++i) expected.SetParameter(i, g.parameters[i]);
    expected.SensorName() = sensor->getName();
    expected.SetFlexVersion(sensor->getFlexVersion());
    expected.ImageData().setReversed(v.mirrored);
    std::vector<uint8_t> stream;
    sim::RawEncodeReport report;
    ASSERT_TRUE(sim::encodeCapture(expected, g, {v.scrambled, 0x3C5A}, &stream, &report));
    ASSERT_EQ(report.alteredValues, 0u) << report.firstAlteration;

    std::string log;
    sensor->setParseLog(&log);
    auto parsed = std::make_shared<SensorData>();
    EXPECT_EQ(sensor->setRawData(parsed, stream.data(), static_cast<uint32_t>(stream.size()), 10000), 103);
    EXPECT_TRUE(test::sameCapture(*parsed, expected));
    EXPECT_EQ(parsed->GetFlexTapeID(), 4);
    EXPECT_NE(log.find("found " + std::to_string(expected.ImageRows()) + " rows, polarity " +
                       (v.reversedPolarity ? "reversed" : "normal")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(v.scrambled ? "encryption enabled" : "encryption disabled"), std::string::npos);
    sensor->setParseLog(nullptr);

    // A line limit below the swipe's length keeps the first lines only.
    auto limited = std::make_shared<SensorData>();
    EXPECT_EQ(sensor->setRawData(limited, stream.data(), static_cast<uint32_t>(stream.size()), 50), 103);
    EXPECT_EQ(limited->ImageRows(), 50u);

    ASSERT_NO_FATAL_FAILURE(closeUnit());
  }
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// A single line read from an idle unit: 288 channels at the unit's offsets (the bytes are
// the channel bytes + 128): image at no skin, rate channel 1 raised over the others, the
// gains as the unit sets them. A unit that packs its image samples gives the same line, the
// image bytes with their low bits lost.
TEST_F(Kx7Parse, ScanLineOfAnIdleUnitHasTheChannelsAtTheirOffsets) {
  for (uint16_t bits : {8, 4, 1}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    service::Kx7Geometry unitGeometry = service::defaultKx7Geometry();
    unitGeometry.parameters[param::kBitsPerImageSample] = bits;
    ASSERT_NO_FATAL_FAILURE(openUnitWith(unitGeometry));
    std::unique_ptr<ScanLine> line = sensor->GetScanLine(0);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->numChannels(), kRawLineChannels);
    auto channel = [&](uint32_t c) { return static_cast<int>(static_cast<uint8_t>(line->buffer()[c] - 128u)); };
    const int imageSlack = bits == 8 ? 14 : (bits == 4 ? 24 : 80);
    for (uint32_t c = 2; c <= 241; ++c) EXPECT_NEAR(channel(c), 128 - 110, imageSlack) << "image " << c;
    // Channels after p11 travel unpacked in every case.
    EXPECT_NEAR(channel(242), 128 - 78, 8) << "rate channel 1";
    for (uint32_t c = 244; c <= 267; ++c) EXPECT_NEAR(channel(c), 128 - 108, 8) << "rate " << c;
    EXPECT_EQ(channel(269), 56) << "image gain";
    EXPECT_EQ(channel(268), 32) << "rate gain";
    ASSERT_NO_FATAL_FAILURE(closeUnit());
  }
}


// A swipe queued on the unit and read through a bulk read parses into what the parser makes
// of the same stream directly, packed or not: buffer sizing, the packed buffer and its
// unpacking into the print buffer lose nothing on the way.
TEST_F(Kx7Parse, QueuedSwipeThroughABulkReadParsesAsTheStreamItself) {
  for (uint16_t bits : {8, 4, 2}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    service::Kx7Geometry unitGeometry = service::defaultKx7Geometry();
    unitGeometry.parameters[param::kBitsPerImageSample] = bits;
    ASSERT_NO_FATAL_FAILURE(openUnitWith(unitGeometry));

    sim::SensorGeometry g = sim::kx7Geometry(4);
    std::copy(unitGeometry.parameters.begin(), unitGeometry.parameters.end(), g.parameters.begin());
    std::vector<uint8_t> stream;
    ASSERT_TRUE(sim::encodeCapture(simulatedSwipe(), g, {}, &stream));
    std::vector<uint8_t> copy = stream;
    core->bulkReads(0).queueSwipe(std::move(copy));

    auto capture = std::make_shared<SensorData>();
    ASSERT_EQ(sensor->beginPrintAcquisitionImpl(capture, 4000, ScanArgs{}), 103);

    RawLineSensor direct = test::parserSensor(g);
    direct.name = sensor->getName();
    direct.flexVersion = sensor->getFlexVersion();
    PrintData data;
    std::vector<uint8_t> buffer(static_cast<size_t>(simulatedSwipe().ImageRows()) * kRawLineBytes);
    data.buffer = buffer.data();
    data.bufferLength = static_cast<uint32_t>(buffer.size());
    data.length = static_cast<uint32_t>(stream.size());
    if (bits != 8) {
      data.packed = stream.data();
      data.packedBufferLength = data.length;
      data.packedLineLength = packedLineLength(g.at(param::kImageLast), bits);
      data.bitsPerSample = bits;
    } else {
      buffer = stream;
      data.buffer = buffer.data();
    }
    SensorData expected;
    ASSERT_EQ(processPrintData(direct, data, &expected, nullptr), 103);
    EXPECT_EQ(capture->ImageRows(), simulatedSwipe().ImageRows());
    EXPECT_TRUE(test::sameCapture(*capture, expected));
    ASSERT_NO_FATAL_FAILURE(closeUnit());
  }
}

}  // namespace
}  // namespace zel
