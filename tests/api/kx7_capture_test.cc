// SPDX-License-Identifier: LGPL-2.1-or-later
// Capturing from a simulated Kx7 unit of the service executable through the shared library's
// exports: the swipe is queued on the unit (ctl swipe) and comes back through sensor
// commands, bulk reads and the raw line parser. The software sensor playing the same raw
// capture file is the reference.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/sensor_data.h"
#include "platform/registry.h"
#include "simulator/fidelity.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/flex_simulator.h"
#include "simulator/flex_swipe_description.h"
#include "support/helper_process.h"
#include "support/library_against_service.h"
#include "support/test_support.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

using test::HelperProcess;

int runProgram(const std::string& path, const std::vector<std::string>& args, int timeoutMs = 60000) {
  return test::runProgram(path, args, {}, timeoutMs, test::Output::inherit).exitCode;
}

ZELQUARNE_FINGERPRINT newRecord() {
  ZELQUARNE_FINGERPRINT r{};
  r.m_version = ZELQUARNE_RECORD_VERSION;
  return r;
}

// What a delivered record holds, as bytes that can be compared.
struct Delivered {
  int32_t status = -1;
  uint32_t rows = 0, columns = 0, flags = 0, dataType = 0, yDpi = 0;
  std::vector<uint8_t> bytes;
};

class Kx7ThroughService : public test::LibraryAgainstService {
 protected:
  void SetUp() override {
    if (runInOwnProcess(290000)) return;
    scratch = test::scratchDir();
    startService(ZEL_SERVICE_EXECUTABLE, {"--units", std::string("0:") + unitKind()}, serviceOutput());
    if (HasFatalFailure()) return;
    uint32_t sensors = 0;
    ASSERT_EQ(zelInitialize(0, &sensors), ZELQUARNE_SENSOR_OK);
    initialised = true;
    ASSERT_EQ(zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, &kx7), ZELQUARNE_SENSOR_OK);
  }

  void TearDown() override {
    if (delegated) return;
    if (kx7 != nullptr) zelCloseSensor(kx7);
    if (software != nullptr) zelCloseSensor(software);
    if (initialised) zelUninitialize();
    stopService();
  }

  virtual const char* unitKind() const { return "kx7"; }
  virtual test::Output serviceOutput() const { return test::Output::inherit; }

  bool ctl(std::vector<std::string> words) {
    words.insert(words.begin(), "ctl");
    return runProgram(ZEL_SERVICE_EXECUTABLE, words) == 0;
  }

  std::string makeSwipe(const std::string& profile, uint32_t seed = 11) {
    const std::string file = scratch + "/" + profile + ".zel";
    EXPECT_EQ(runProgram(ZEL_SWIPE_TOOL, {"--synth", std::to_string(seed), "--profile", profile, "-o", file}), 0);
    return file;
  }

  // Polls while the capture is pending (bounded, so a broken scan fails instead of hanging).
  static int32_t pollWhilePending(ZELQUARNE_SENSOR_HANDLE handle, ZELQUARNE_FINGERPRINT* record, int32_t status) {
    for (int i = 0; i < 2000 && status == ZELQUARNE_SENSOR_printPending; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = zelCaptureStatus(handle, record);
    }
    return status;
  }

  static Delivered capture(ZELQUARNE_SENSOR_HANDLE handle, bool raw) {
    Delivered d;
    ZELQUARNE_FINGERPRINT record = newRecord();
    d.status = pollWhilePending(handle, &record, raw ? zelRawCapture(handle, &record) : zelCapture(handle, &record));
    d.rows = record.rows;
    d.columns = record.columns;
    d.flags = record.qualityFlags;
    d.dataType = record.dataType;
    d.yDpi = record.YAxisDPI;
    if (d.status == ZELQUARNE_SENSOR_printReady && record.pFingerprintData != nullptr) {
      size_t length = static_cast<size_t>(record.rows) * record.columns;
      if (raw) {
        // Seven byte counts, then the channels.
        uint32_t counts[7];
        std::memcpy(counts, record.pFingerprintData, sizeof counts);
        length = sizeof counts;
        for (uint32_t c : counts) length += c;
      }
      const auto* p = static_cast<const uint8_t*>(record.pFingerprintData);
      d.bytes.assign(p, p + length);
    }
    zelFreeCapturedFingerprint(&record);
    return d;
  }

  Delivered captureFromSoftware(const std::string& file, bool raw) {
    if (software == nullptr) {
      EXPECT_EQ(zelOpenSensor(ZELQUARNE_KIND_SOFTWARE, 1, 0, &software), ZELQUARNE_SENSOR_OK);
    }
    setenv("ZEL_SOFTWARE_SENSOR_FILE", file.c_str(), 1);
    return capture(software, raw);
  }

  Delivered captureFromKx7(const std::string& file, bool raw) {
    EXPECT_TRUE(ctl({"swipe", "0", file}));
    return capture(kx7, raw);
  }

  bool initialised = false;
  std::string scratch;
  ZELQUARNE_SENSOR_HANDLE kx7 = nullptr;
  ZELQUARNE_SENSOR_HANDLE software = nullptr;
};

// Capture mode 1 (the default) reads 3000 lines but parses at most 2000: these profiles
// swipe in fewer lines (slow in 1999; too-slow takes 3326 and is cut).
const char* const kProfilesWithinTheLineLimit[] = {"normal", "accelerating", "decelerating", "pause",
                                                   "drop",   "surge",        "fast",         "too-fast",
                                                   "slow",   "too-short",    "short-quick"};

TEST_F(Kx7ThroughService, SwipeGivesTheSoftwareSensorsPrintForEveryProfile) {
  if (delegated) return;
  for (const char* profile : kProfilesWithinTheLineLimit) {
    SCOPED_TRACE(profile);
    const std::string file = makeSwipe(profile);
    const Delivered reference = captureFromSoftware(file, false);
    const Delivered got = captureFromKx7(file, false);
    ASSERT_EQ(reference.status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(got.status, reference.status);
    EXPECT_EQ(got.rows, reference.rows);
    EXPECT_EQ(got.columns, reference.columns);
    EXPECT_EQ(got.flags, reference.flags);
    EXPECT_EQ(got.yDpi, reference.yDpi);
    EXPECT_EQ(got.bytes.size(), size_t{got.rows} * got.columns);
    EXPECT_TRUE(got.bytes == reference.bytes) << "the processed prints differ";
  }
}

TEST_F(Kx7ThroughService, RawCaptureEqualsTheFile) {
  if (delegated) return;
  for (const char* profile : {"normal", "too-short"}) {
    SCOPED_TRACE(profile);
    const std::string file = makeSwipe(profile, 23);
    const Delivered reference = captureFromSoftware(file, true);
    const Delivered got = captureFromKx7(file, true);
    ASSERT_EQ(reference.status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(got.status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(got.dataType, ZELQUARNE_DATATYPE_RAW);
    EXPECT_EQ(got.rows, reference.rows);
    EXPECT_GT(got.bytes.size(), 28u);
    EXPECT_TRUE(got.bytes == reference.bytes) << "the raw channels differ";
  }
}

// A swipe longer than the line limit keeps its first 2000 lines; the rest is dropped.
TEST_F(Kx7ThroughService, LongerSwipeIsCutAtTheLineLimit) {
  if (delegated) return;
  const std::string file = makeSwipe("too-slow");
  const Delivered whole = captureFromSoftware(file, true);
  const Delivered cut = captureFromKx7(file, true);
  ASSERT_EQ(whole.status, ZELQUARNE_SENSOR_printReady);
  ASSERT_GT(whole.rows, 3000u);
  EXPECT_EQ(cut.status, ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(cut.rows, 2000u);
}

TEST_F(Kx7ThroughService, TextsComeFromTheUnit) {
  if (delegated) return;
  // Name and version from the unit's record and its GetVersion reply; the flash size from the
  // identification the SPI transfer answers.
  const char* const expected = "Kelvarin KX7 Fingerprint Sensor (simulated) KX7 simulated firmware 3.70 [2MB]";
  char text[512] = {};
  ASSERT_EQ(zelGetSensorConfiguration(kx7, text, sizeof text), ZELQUARNE_SENSOR_OK);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(zelIsSensorAvailable(kx7), ZELQUARNE_SENSOR_yes);
  ASSERT_EQ(zelGetSensorInfo(ZELQUARNE_KIND_SERVICE, 0, text, sizeof text), ZELQUARNE_SENSOR_OK);
  EXPECT_STREQ(text, expected);
  ASSERT_TRUE(ctl({"sensor-fault", "0", "silent", "on"}));
  EXPECT_EQ(zelGetSensorInfo(ZELQUARNE_KIND_SERVICE, 0, text, sizeof text), ZELQUARNE_SENSOR_failed)
      << "a sensor that does not answer has no version";
}

// A unit whose record gives a parameter table that does not fit the line is not opened (its
// values would become offsets, sizes and shifts into the line); one that fits is, with its
// record. A passing failure to read the record does not leave a handle with an empty one.
TEST_F(Kx7ThroughService, RecordsThatDoNotFitAreRefusedAndAFailedReadIsAskedAgain) {
  if (delegated) return;
  struct Case {
    int id;
    const char* value;
    bool opens;
  } cases[] = {
      {11, "287", true},   {11, "288", false}, {10, "242", false}, {29, "288", false}, {47, "65535", true},
      {47, "288", false},  {85, "4", true},    {85, "3", false},   {50, "31", true},   {50, "32", false},
  };
  // The handle's sensor, with what its record says.
  auto openAndRead = [](ZELQUARNE_SENSOR_HANDLE* h, uint32_t* flexTapeID, std::string* configuration) {
    const int32_t status = zelOpenSensor(ZELQUARNE_KIND_SERVICE, 1, 0, h);
    if (status != ZELQUARNE_SENSOR_OK) return status;
    ZELQUARNE_SENSOR_DEVICE_INFO info{};
    EXPECT_EQ(zelGetSensorDeviceInfo(*h, &info), ZELQUARNE_SENSOR_OK);
    *flexTapeID = info.flexTapeID;
    char text[512] = {};
    EXPECT_EQ(zelGetSensorConfiguration(*h, text, sizeof text), ZELQUARNE_SENSOR_OK);
    *configuration = text;
    return status;
  };
  const std::string unitText = "Kelvarin KX7 Fingerprint Sensor (simulated) KX7 simulated firmware 3.70 [2MB]";
  ASSERT_EQ(zelCloseSensor(kx7), ZELQUARNE_SENSOR_OK);
  kx7 = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE("parameter " + std::to_string(c.id) + " = " + c.value);
    ASSERT_TRUE(ctl({"sensor-fault", "0", "info-param", std::to_string(c.id), c.value}));
    ZELQUARNE_SENSOR_HANDLE h = nullptr;
    uint32_t flexTapeID = 0;
    std::string configuration;
    const int32_t status = openAndRead(&h, &flexTapeID, &configuration);
    if (c.opens) {
      EXPECT_EQ(status, ZELQUARNE_SENSOR_OK);
      EXPECT_EQ(flexTapeID, 4u);
      EXPECT_EQ(configuration, unitText);
    } else {
      EXPECT_EQ(status, 112);
      EXPECT_EQ(h, nullptr);
    }
    if (h != nullptr) {
      EXPECT_EQ(zelCloseSensor(h), ZELQUARNE_SENSOR_OK);
    }
    ASSERT_TRUE(ctl({"sensor-fault", "0", "info-param", std::to_string(c.id), "off"}));
  }
  ASSERT_TRUE(ctl({"sensor-fault", "0", "drop-info-once"}));
  uint32_t flexTapeID = 0;
  std::string configuration;
  ASSERT_EQ(openAndRead(&kx7, &flexTapeID, &configuration), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(flexTapeID, 4u);
  EXPECT_EQ(configuration, unitText);
}

TEST_F(Kx7ThroughService, FingerPositionIdleAndDuringAScan) {
  if (delegated) return;
  ZELQUARNE_FINGER_POSITION position{};
  position.m_version = ZELQUARNE_RECORD_VERSION;
  ASSERT_EQ(zelGetFingerPosition(kx7, &position), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(position.fingerPresent, static_cast<uint32_t>(ZELQUARNE_SENSOR_no)) << "idle lines show no finger";

  // A scan waits for its swipe; a finger lands meanwhile.
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(zelCapture(kx7, &record), ZELQUARNE_SENSOR_printPending);
  ASSERT_TRUE(ctl({"finger", "0", "on"}));
  // The position is cached for 200 ms: ask until a fresh one shows the finger.
  bool present = false;
  for (int i = 0; i < 100 && !present; ++i) {
    ASSERT_EQ(zelGetFingerPosition(kx7, &position), ZELQUARNE_SENSOR_OK);
    present = position.fingerPresent == static_cast<uint32_t>(ZELQUARNE_SENSOR_yes);
    if (!present) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(present);
  EXPECT_EQ(position.fingerFlag0, static_cast<uint32_t>(ZELQUARNE_SENSOR_yes)) << "every detector covered";
  EXPECT_EQ(zelStopCapture(kx7), ZELQUARNE_SENSOR_OK);
  zelFreeCapturedFingerprint(&record);
}

TEST_F(Kx7ThroughService, SixSecondsOfCalibrationFailTheCapture) {
  if (delegated) return;
  ASSERT_TRUE(ctl({"sensor-fault", "0", "calibrate", "6000"}));
  ZELQUARNE_FINGERPRINT record = newRecord();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zelCapture(kx7, &record), ZELQUARNE_SENSOR_sensorNotReady);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  EXPECT_LT(waited, std::chrono::milliseconds(6000)) << "the capture gives up before calibration ends";
  zelFreeCapturedFingerprint(&record);
}

TEST_F(Kx7ThroughService, UnitRemovedMidCaptureComesBackUsable) {
  if (delegated) return;
  ZELQUARNE_FINGERPRINT record = newRecord();
  ASSERT_EQ(zelCapture(kx7, &record), ZELQUARNE_SENSOR_printPending);
  ASSERT_TRUE(ctl({"remove", "0"}));
  const int32_t ended = pollWhilePending(kx7, &record, ZELQUARNE_SENSOR_printPending);
  EXPECT_NE(ended, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(ended, ZELQUARNE_SENSOR_printPending);
  zelFreeCapturedFingerprint(&record);

  ASSERT_TRUE(ctl({"insert", "0", "--kind", "kx7"}));
  bool back = false;
  for (int i = 0; i < 400 && !back; ++i) {
    back = zelIsSensorAvailable(kx7) == ZELQUARNE_SENSOR_yes;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(back) << "the handle's sensor did not reopen";
  const Delivered got = captureFromKx7(makeSwipe("normal"), false);
  EXPECT_EQ(got.status, ZELQUARNE_SENSOR_printReady);
  EXPECT_GT(got.rows, 300u);
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// A flex unit of the service: its swipes are encoded in the flex geometry by the service,
// parsed by the library, rebuilt by the flex processor and judged.
class FlexThroughService : public Kx7ThroughService {
 protected:
  const char* unitKind() const override { return "flex"; }
  // What the service says of the swipes it simulates in the background.
  test::Output serviceOutput() const override { return test::Output::capture; }
  // The swipe is simulated by the swipe tool and queued as a file.
  Delivered swipe(const std::string& profile) {
    const std::string file = scratch + "/flex-" + profile + ".zel";
    EXPECT_EQ(runProgram(ZEL_SWIPE_TOOL, {"--construction", "flex", "--synth", "3", "--profile", profile, "-o", file}), 0);
    EXPECT_TRUE(ctl({"swipe", "0", file}));
    return capture(kx7, false);
  }
};

TEST_F(FlexThroughService, LiveSwipesAreRebuiltAndTheVerdictFollowsTheSwipe) {
  if (delegated) return;
  struct Case {
    const char* profile;
    uint32_t flags;
  };
  // The swipe direction is the host's setting (0 here), so every profile swipes that way.
  const Case cases[] = {{"normal", 0}, {"pause", 0}, {"too-fast", 0x80000002u}, {"many-pauses", 0x80000001u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const Delivered got = swipe(c.profile);
    ASSERT_EQ(got.status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(got.flags & c.flags, c.flags) << std::hex << got.flags;
    if (c.flags == 0) {
      EXPECT_EQ(got.flags, 0u) << std::hex << got.flags;
      EXPECT_EQ(got.columns, 200u);
      EXPECT_GE(got.rows, 200u);
      EXPECT_LE(got.rows, 400u);
    }
  }
}

// The swipe direction is the host's setting (the sensor streams no direction): with it at 1, a
// reverse swipe is rebuilt with the finger the right way round, matching the simulator's truth
// of that swipe (mirrored either way, the match would fall apart).
TEST_F(FlexThroughService, AReverseSwipeIsRebuiltWhenTheHostSetsDirectionOne) {
  if (delegated) return;
  platform::RegistryKey key;
  ASSERT_EQ(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\Kx7", &key),
            platform::Status::ok);
  ASSERT_EQ(key.writeDword("SwipeDirection", 1), platform::Status::ok);
  const Delivered got = swipe("reverse");
  key.deleteValue("SwipeDirection");
  ASSERT_EQ(got.status, ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(got.flags, 0u) << std::hex << got.flags;
  ASSERT_EQ(got.columns, 200u);
  ASSERT_GE(got.rows, 200u);
  ASSERT_EQ(got.bytes.size(), size_t{got.rows} * got.columns);

  // The same swipe (print 3, the tool's default sensor seed) with its truth.
  sim::SynthesisOptions print;
  print.seed = 3;
  const sim::FlexSwipeSimulator simulator(sim::synthesiseFingerprint(print));
  sim::FlexSwipeDescription d;
  ASSERT_TRUE(sim::flexProfileByName("reverse", &d));
  SensorData sd;
  sim::FlexGroundTruth truth;
  ASSERT_TRUE(simulator.Simulate(d, &sd, &truth));
  auto fidelity = [&](const std::vector<uint8_t>& pixels) {
    const sim::FidelityImage out{pixels.data(), static_cast<int>(got.rows), static_cast<int>(got.columns), nullptr};
    const sim::FidelityImage t{truth.image.data(), truth.rows, truth.columns, truth.mask.data()};
    // Output column 0 shows truth column 100 without drift; a few columns either way.
    return sim::measureFidelity(out, t, {-static_cast<int>(got.rows), truth.rows, -110, -90}).ncc;
  };
  std::vector<uint8_t> upsideDown(got.bytes.size()), mirrored(got.bytes.size());
  for (uint32_t r = 0; r < got.rows; ++r)
    for (uint32_t c = 0; c < got.columns; ++c) {
      const uint8_t v = got.bytes[size_t{r} * got.columns + c];
      upsideDown[size_t{got.rows - 1 - r} * got.columns + c] = v;
      mirrored[size_t{r} * got.columns + (got.columns - 1 - c)] = v;
    }
  const double ncc = fidelity(got.bytes);
  EXPECT_GT(ncc, 0.6);
  EXPECT_LT(fidelity(upsideDown), 0.3) << ncc;
  EXPECT_LT(fidelity(mirrored), 0.3) << ncc;
}

// The service's own simulation runs in the background: the control command answers at once,
// the service says when the swipe is queued, and the capture is the one the swipe tool's
// recording of the same swipe gives.
TEST_F(FlexThroughService, TheServiceSimulatesASwipeInTheBackgroundAsTheToolDoes) {
  if (delegated) return;
  EXPECT_FALSE(ctl({"swipe", "0", "--profile", "sideways", "--synth", "3", "--background"}));
  for (const char* profile : {"normal", "too-fast"}) {
    SCOPED_TRACE(profile);
    ASSERT_TRUE(ctl({"swipe", "0", "--profile", profile, "--synth", "3", "--background"}));
    ASSERT_TRUE(service->waitForOutput(std::string("unit 0: swipe ") + profile + " of print 3 queued", 240000))
        << service->output();
    const Delivered own = capture(kx7, false);
    const Delivered recorded = swipe(profile);
    ASSERT_EQ(own.status, ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(own.flags, recorded.flags) << std::hex << own.flags;
    EXPECT_EQ(own.rows, recorded.rows);
    EXPECT_TRUE(own.bytes == recorded.bytes);
  }
}

// With the anti-spoof result applied, a live finger passes and a replica's print comes with
// the spoof flag (a rejected capture is still delivered, its flags tell why).
TEST_F(FlexThroughService, AReplicaIsMarkedWhenTheAntiSpoofResultIsApplied) {
  if (delegated) return;
  platform::RegistryKey key;
  ASSERT_EQ(platform::Registry::Default().createKey(platform::RegistryRoot::localMachine, "SOFTWARE\\Kelvarin\\kx9", &key),
            platform::Status::ok);
  ASSERT_EQ(key.writeDword("parameter0", 1), platform::Status::ok);
  const Delivered live = swipe("normal");
  const Delivered replica = swipe("spoof");
  key.deleteValue("parameter0");
  EXPECT_EQ(live.status, ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(live.flags, 0u) << std::hex << live.flags;
  EXPECT_EQ(replica.status, ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(replica.flags, 0x80004000u) << std::hex << replica.flags;
}

}  // namespace
}  // namespace zel
