// SPDX-License-Identifier: LGPL-2.1-or-later
// The capture path inside the library, without a sensor: a simulated swipe is delivered into
// a record (grey and raw forms, every orientation), saved as files, and the record-releasing
// and raw-channel exports are given what callers get wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/call_frame.h"
#include "platform/process.h"
#include "api/capture_delivery.h"
#include "api/record_memory.h"
#include "sensor/sensor_fakes.h"
#include "sensor/sensor_group.h"
#include "sensor/sensor_handle.h"
#include "sensor/suspend_readiness.h"
#include "handle_list_fixture.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "simulator/capture_file.h"
#include "simulator/finger_model.h"
#include "simulator/fingerprint_synthesiser.h"
#include "simulator/swipe_capture.h"
#include "simulator/swipe_simulator.h"
#include "support/refused_data_folder.h"
#include "support/helper_process.h"
#include "support/test_support.h"
#include "trace_capture.h"
#include "utility/data_folder.h"
#include "utility/library_settings.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// Follows a captured swipe into the caller's record and checks how that record is released, drawn,
// saved or refused. One simulated swipe is built on first use and kept for the run; freshCapture
// fills a new SensorData from it for each delivery. The first tests call the delivery functions
// directly, while the GetFingerprintFromServiceUnits fixture plays the same swipe through fake
// units and the exported calls. RecordMemory is shared across the process and decides which data
// pointers count as the library's own, so each delivered record has to be freed.
const sim::SimulatedSwipe& normalSwipe() {
  static const sim::SimulatedSwipe swipe = [] {
    sim::SynthesisOptions options;
    options.seed = 5;
    sim::FingerModel model;
    std::string error;
    EXPECT_TRUE(sim::buildFingerModel(sim::synthesiseFingerprint(options), {}, &model, &error)) << error;
    sim::SwipeDescription d;
    EXPECT_TRUE(sim::profileByName("normal", &d));
    return sim::simulateSwipe(model, d);
  }();
  return swipe;
}

// Each call gives a separate SensorData, so what one delivery does to its capture cannot reach the
// next. The 500 set here is the DPI the delivered records are compared with.
std::shared_ptr<SensorData> freshCapture() {
  auto sd = std::make_shared<SensorData>();
  sim::fillSensorData(normalSwipe(), sd.get());
  sd->SetDPI(500);
  return sd;
}

// Zeroing matters beyond tidiness: a capture refuses a record whose data pointer the library did
// not give out, and null is the valid start. The version must be set too, since a record with
// another version is refused on release.
ZELQUARNE_FINGERPRINT emptyRecord(uint32_t dataType = 0) {
  ZELQUARNE_FINGERPRINT r{};
  r.m_version = ZELQUARNE_RECORD_VERSION;
  r.dataType = dataType;
  return r;
}

// Frees its record when it leaves scope, also when an ASSERT ends the test early. A test may free
// the record itself first; the destructor then meets a null data pointer.
struct Delivered {
  ZELQUARNE_FINGERPRINT record = emptyRecord();
  std::vector<uint8_t> bytes;
  ~Delivered() { zelFreeCapturedFingerprint(&record); }
};

// The orientation is set outside the record and stays in force, so it is put back to 1, 0 straight
// after the delivery. The pixels are copied into bytes, which lets tests compare pictures after
// the library's buffer has changed or gone. It returns void because ASSERT macros need that; a
// failure here ends only the helper.
void deliverWith(uint32_t rowOrder, uint32_t mirror, Delivered* out) {
  setImageOrientation(rowOrder, mirror);
  auto sd = freshCapture();
  // The 2 selects the image processor, the same number the save test uses to look up the
  // processor's name.
  ASSERT_EQ(deliverImageCapture(&out->record, *sd, 2, ""), ZELQUARNE_SENSOR_printReady);
  setImageOrientation(1, 0);
  ASSERT_NE(out->record.pFingerprintData, nullptr);
  const auto* p = static_cast<const uint8_t*>(out->record.pFingerprintData);
  out->bytes.assign(p, p + static_cast<size_t>(out->record.rows) * out->record.columns);
}

TEST(CaptureDelivery, GreyRecordHasTheSwipeSizeResolutionAndFlags) {
  Delivered d;
  deliverWith(1, 0, &d);
  EXPECT_EQ(d.record.dataType, ZELQUARNE_DATATYPE_GRAY);
  EXPECT_EQ(d.record.columns, 240u);
  // Cut to the finger rows: no more than a perfect reconstruction, not much less.
  EXPECT_LE(d.record.rows, static_cast<uint32_t>(normalSwipe().truth.expectedRows));
  // The 60 is added on the left because subtracting it from an unsigned row count could wrap. With
  // 900 expected rows, 840 to 900 would pass.
  EXPECT_GE(d.record.rows + 60, static_cast<uint32_t>(normalSwipe().truth.expectedRows));
  EXPECT_EQ(d.record.DPI, 500u);
  EXPECT_GT(d.record.YAxisDPI, 0u);
  EXPECT_EQ(d.record.qualityFlags & kQualityRejected, 0u);
  EXPECT_TRUE(RecordMemory::instance().isAllocated(d.record.pFingerprintData));
}

TEST(CaptureDelivery, OrientationReordersRowsAndMirrorsThem) {
  Delivered plain;
  deliverWith(1, 0, &plain);
  const size_t rows = plain.record.rows, cols = plain.record.columns;
  auto at = [&](const std::vector<uint8_t>& b, size_t r, size_t c) { return b[r * cols + c]; };
  struct Case {
    uint32_t rowOrder, mirror;
    bool flipRows, flipColumns;
  };
  // The last two cases use values outside 0 and 1: row order 7 must act like 0, and mirror 9 like
  // 1.
  for (const Case& c : {Case{0, 0, true, false}, Case{1, 1, false, true}, Case{0, 1, true, true},
                        Case{7, 0, true, false}, Case{1, 9, false, true}}) {
    SCOPED_TRACE(testing::Message() << "rowOrder " << c.rowOrder << " mirror " << c.mirror);
    Delivered turned;
    deliverWith(c.rowOrder, c.mirror, &turned);
    ASSERT_EQ(turned.record.rows, rows);
    ASSERT_EQ(turned.record.columns, cols);
    bool same = true;
    // Both loops stop at the first difference, so a wrong orientation gives one failure instead of
    // one for each pixel. With columns flipped in a 240-column picture, column 0 is compared with
    // column 239 of the plain one.
    for (size_t r = 0; r < rows && same; ++r)
      for (size_t k = 0; k < cols && same; ++k)
        same = at(turned.bytes, r, k) ==
               at(plain.bytes, c.flipRows ? rows - 1 - r : r, c.flipColumns ? cols - 1 - k : k);
    EXPECT_TRUE(same);
  }
  // Row order 0 with mirror: the first byte is the last pixel of the last row.
  Delivered both;
  deliverWith(0, 1, &both);
  EXPECT_EQ(both.bytes.front(), plain.bytes.back());
}

TEST(CaptureDelivery, RawRecordCarriesEveryChannelBehindItsSizes) {
  auto sd = freshCapture();
  ZELQUARNE_FINGERPRINT record = emptyRecord(ZELQUARNE_DATATYPE_RAW);
  ASSERT_EQ(deliverRawCapture(&record, *sd), ZELQUARNE_SENSOR_printReady);
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_RAW);
  EXPECT_EQ(record.rows, sd->ImageRows());
  EXPECT_EQ(record.columns, 240u);
  EXPECT_EQ(record.DPI, 500u);
  EXPECT_EQ(record.YAxisDPI, 250u);

  // The block begins with seven 32-bit sizes, copied out with memcpy so that no assumption is made
  // about the alignment of the pointer.
  uint32_t sizes[7];
  std::memcpy(sizes, record.pFingerprintData, sizeof sizes);
  // The order of the head is not the channel numbering: the image size is at index 1 though the
  // image is channel 0, and the time stamps are at index 6 though they are channel 3.
  EXPECT_EQ(sizes[1], sd->ImageData().ByteSize());
  EXPECT_EQ(sizes[6], sd->TimeStampData().ByteSize());
  EXPECT_EQ(sizes[6], sd->TimeStampData().NumElements() * 4);

  // Every channel number gives its own block back, inverted.
  struct Channel {
    uint32_t number;
    const VArray* array;
  };
  // Pairs each channel number a caller may ask for with the array it must return; changing this
  // order changes the meaning of the exported channel numbers.
  const Channel channels[] = {{0, &sd->ImageData()},       {1, &sd->RateDataChannel()},
                              {2, &sd->S0S1Data()},        {3, &sd->TimeStampData()},
                              {4, &sd->ImageGainData()},   {5, &sd->RateGainData()},
                              {6, &sd->AdcOffsetData()}};
  for (const Channel& c : channels) {
    SCOPED_TRACE(c.number);
    std::vector<uint8_t> expected(c.array->ByteSize());
    c.array->WriteBytes(expected.data());
    void* data = nullptr;
    uint32_t rows = 0, bytesPerRow = 0;
    ASSERT_EQ(zelGetFingerprintData(&record, c.number, &data, &rows, &bytesPerRow), ZELQUARNE_SENSOR_OK);
    EXPECT_EQ(rows, record.rows);
    EXPECT_EQ(bytesPerRow, expected.size() / record.rows);
    const auto* got = static_cast<const uint8_t*>(data);
    bool inverted = true;
    // The cast is needed because ~ works on int: for 0x0F it gives -16, which equals no byte,
    // while the cast gives the expected 0xF0.
    for (size_t i = 0; i < expected.size() && inverted; ++i) inverted = got[i] == static_cast<uint8_t>(~expected[i]);
    EXPECT_TRUE(inverted);
    // The channel data is a buffer of its own, released apart from the record, so it has to be
    // freed on each pass of the loop.
    EXPECT_EQ(zelFreeFingerprintData(data), ZELQUARNE_SENSOR_OK);
  }
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(record.pFingerprintData, nullptr);
  EXPECT_EQ(record.rows, 0u);
  // Release clears the pointer and the rows but leaves the RAW type in place.
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_RAW);
}

TEST(CaptureDelivery, RawDataRequestsThatMustBeRefused) {
  auto sd = freshCapture();
  ZELQUARNE_FINGERPRINT raw = emptyRecord(ZELQUARNE_DATATYPE_RAW);
  ASSERT_EQ(deliverRawCapture(&raw, *sd), ZELQUARNE_SENSOR_printReady);
  Delivered grey;
  deliverWith(1, 0, &grey);
  uint8_t foreign[64] = {};
  // Keeps the type and sizes of the good raw record and changes only the pointer, so the pointer
  // alone must cause the refusal.
  ZELQUARNE_FINGERPRINT forged = raw;
  forged.pFingerprintData = foreign;  // a head of sizes the library never wrote

  // A head rewritten in place (as a binarised picture would) must not send the copy past the
  // buffer.
  ZELQUARNE_FINGERPRINT smashed = emptyRecord(ZELQUARNE_DATATYPE_RAW);
  ASSERT_EQ(deliverRawCapture(&smashed, *sd), ZELQUARNE_SENSOR_printReady);
  // Each size in the head now reads as 4294967295. The record's pointer is still one the library
  // gave out, so this case passes the pointer check and has to be stopped by checking the sizes.
  std::memset(smashed.pFingerprintData, 0xFF, kRawHeadBytes);

  void* data = nullptr;
  uint32_t rows = 0, perRow = 0;
  struct Case {
    const char* what;
    const ZELQUARNE_FINGERPRINT* record;
    uint32_t channel;
    void** data;
    uint32_t* rows;
    uint32_t* perRow;
  };
  // Each case spoils one thing in a request that is otherwise in order, which ties a failure to a
  // single check.
  const Case cases[] = {
      {"null record", nullptr, 0, &data, &rows, &perRow},
      {"null data out", &raw, 0, nullptr, &rows, &perRow},
      {"null rows out", &raw, 0, &data, nullptr, &perRow},
      {"null bytes per row out", &raw, 0, &data, &rows, nullptr},
      {"channel 7", &raw, 7, &data, &rows, &perRow},
      {"grey record", &grey.record, 0, &data, &rows, &perRow},
      {"pointer not from the library", &forged, 0, &data, &rows, &perRow},
      {"overwritten head of sizes", &smashed, 6, &data, &rows, &perRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zelGetFingerprintData(c.record, c.channel, c.data, c.rows, c.perRow),
              ZELQUARNE_SENSOR_invalidParameter);
  }
  // This release answers OK for null and for an unknown pointer, unlike
  // zelFreeCapturedFingerprint, which reports an unknown data pointer as an invalid parameter.
  EXPECT_EQ(zelFreeFingerprintData(nullptr), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelFreeFingerprintData(foreign), ZELQUARNE_SENSOR_OK);  // refused, not freed
  EXPECT_EQ(zelFreeCapturedFingerprint(&raw), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelFreeCapturedFingerprint(&smashed), ZELQUARNE_SENSOR_OK);
}

TEST(CaptureDelivery, RawRecordOfACaptureWithoutRowsHasNoRowWidth) {
  SensorData empty;
  ZELQUARNE_FINGERPRINT record = emptyRecord(ZELQUARNE_DATATYPE_RAW);
  ASSERT_EQ(deliverRawCapture(&record, empty), ZELQUARNE_SENSOR_printReady);
  void* data = nullptr;
  // Starting from 7 proves that the call writes the zeros. Bytes per row is the block size divided
  // by the rows, so zero rows has to be handled before the division.
  uint32_t rows = 7, perRow = 7;
  ASSERT_EQ(zelGetFingerprintData(&record, 0, &data, &rows, &perRow), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(perRow, 0u);
  zelFreeFingerprintData(data);
  zelFreeCapturedFingerprint(&record);
}

// The capture attached to a record is shared with the running scan: freeing the record drops
// only the record's share.
TEST(CaptureRecords, FreeingAScanningRecordLeavesTheScanItsCapture) {
  auto scansShare = std::make_shared<SensorData>();
  // A weak pointer sees whether the capture is alive without adding an owner, so the final expiry
  // check counts only the record's share and the scan's.
  std::weak_ptr<SensorData> watch = scansShare;
  ZELQUARNE_FINGERPRINT record = emptyRecord();
  record.pFingerprintData = RecordMemory::instance().attach(scansShare);
  // The bit marks the data pointer as an attached capture instead of a block of pixels. Release
  // clears it, which is why the type is 0 afterwards, while GRAY and RAW stay as they were.
  record.dataType |= ZELQUARNE_DATATYPE_CAPTURE_ATTACHED;

  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(record.pFingerprintData, nullptr);
  EXPECT_EQ(record.dataType, 0u);
  EXPECT_FALSE(RecordMemory::instance().isAttached(scansShare.get()));
  ASSERT_FALSE(watch.expired());
  scansShare->ImageData().Set(3, 3, 1.0f);  // the scan can still write
  scansShare.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(CaptureRecords, RecordsTheLibraryDidNotFillAreRefusedNotFollowed) {
  Delivered grey;
  deliverWith(1, 0, &grey);
  uint8_t callersBytes[16] = {};

  // The copy keeps the old address after the original is freed. Release must notice that the
  // address is no longer given out, or the same block would be freed twice.
  ZELQUARNE_FINGERPRINT copy = grey.record;  // a copy freed after the original
  ASSERT_EQ(zelFreeCapturedFingerprint(&grey.record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(grey.record.pFingerprintData, nullptr);
  EXPECT_EQ(grey.record.rows, 0u);
  EXPECT_EQ(grey.record.DPI, 0u);
  EXPECT_EQ(grey.record.dataType, ZELQUARNE_DATATYPE_GRAY);  // left as it was

  ZELQUARNE_FINGERPRINT forgedCapture = emptyRecord(ZELQUARNE_DATATYPE_CAPTURE_ATTACHED);
  forgedCapture.pFingerprintData = callersBytes;
  ZELQUARNE_FINGERPRINT forgedGrey = emptyRecord(ZELQUARNE_DATATYPE_GRAY);
  forgedGrey.pFingerprintData = callersBytes;
  forgedGrey.rows = 4;
  // Its data pointer is null, so only the version can be the reason for the refusal.
  ZELQUARNE_FINGERPRINT version2 = emptyRecord();
  version2.m_version = 2;

  struct Case {
    const char* what;
    ZELQUARNE_FINGERPRINT* record;
    int32_t expected;
  };
  const Case cases[] = {
      {"null record", nullptr, ZELQUARNE_SENSOR_OK},
      {"copy of a freed record", &copy, ZELQUARNE_SENSOR_invalidParameter},
      {"capture bit on the caller's bytes", &forgedCapture, ZELQUARNE_SENSOR_invalidParameter},
      {"grey record with the caller's bytes", &forgedGrey, ZELQUARNE_SENSOR_invalidParameter},
      {"version 2", &version2, ZELQUARNE_SENSOR_invalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zelFreeCapturedFingerprint(c.record), c.expected);
  }
  // A refused release leaves the record as it was, so the caller can still reach its own bytes.
  EXPECT_EQ(forgedGrey.pFingerprintData, callersBytes);
  EXPECT_EQ(forgedGrey.rows, 4u);
}

TEST(CaptureRecords, ReusedDeliveredRecordIsReleasedByTheNextFree) {
  Delivered grey;
  deliverWith(1, 0, &grey);
  // Taken after the delivery, so the count must fall by exactly one. That shows the block is found
  // through its pointer, because the type has been reset to 0.
  const size_t before = RecordMemory::instance().allocatedCount();
  grey.record.dataType = 0;  // as zelCapture leaves a record it is given again
  EXPECT_EQ(zelFreeCapturedFingerprint(&grey.record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(RecordMemory::instance().allocatedCount(), before - 1);
  EXPECT_EQ(grey.record.pFingerprintData, nullptr);
}

// Only a delivered grey image is a picture: a record mid-scan points at the capture
// container, a raw record at its head of sizes; both draw as the stock picture and neither is
// written to by the binarised bitmap.
TEST(CaptureRecords, BitmapsOfRecordsWithoutAGreyImageAreTheStockPicture) {
  auto capture = std::make_shared<SensorData>();
  ZELQUARNE_FINGERPRINT scanning = emptyRecord(ZELQUARNE_DATATYPE_CAPTURE_ATTACHED);
  scanning.pFingerprintData = RecordMemory::instance().attach(capture);
  // A plausible size on a record that is still scanning: 300 x 240 would mean reading 72000 bytes
  // from the address of a SensorData object, so the size alone must not qualify it as a picture.
  scanning.rows = 300;  // left over from an earlier capture
  scanning.columns = 240;
  ZELQUARNE_FINGERPRINT raw = emptyRecord(ZELQUARNE_DATATYPE_RAW);
  ASSERT_EQ(deliverRawCapture(&raw, *freshCapture()), ZELQUARNE_SENSOR_printReady);
  size_t rawSize = 0;
  // The length comes from RecordMemory because a raw block also holds its head and several
  // channels, which rows x columns does not cover.
  ASSERT_TRUE(RecordMemory::instance().allocatedSize(raw.pFingerprintData, &rawSize));
  const auto* rawBytes = static_cast<const uint8_t*>(raw.pFingerprintData);
  const std::vector<uint8_t> rawBefore(rawBytes, rawBytes + rawSize);

  for (ZELQUARNE_FINGERPRINT* record : {&scanning, &raw}) {
    SCOPED_TRACE(record->dataType);
    for (bool binarised : {false, true}) {
      ZELBITMAP bitmap = nullptr;
      ASSERT_EQ(binarised ? zelCreateBinarizedBitmap(record, &bitmap) : zelCreateBitmap(record, &bitmap, 0, 0),
                ZELQUARNE_SENSOR_OK);
      int32_t w = 0, h = 0;
      EXPECT_EQ(zelGetBitmapSize(bitmap, &w, &h), ZELQUARNE_SENSOR_OK);
      // 120 x 171 is the size of the stock picture, and differs from the 240 columns of both
      // records.
      EXPECT_EQ(w, 120);
      EXPECT_EQ(h, 171);
      zelDeleteBitmap(bitmap);
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(rawBytes, rawBytes + rawSize), rawBefore);
  EXPECT_TRUE(RecordMemory::instance().isAttached(capture.get()));
  void* data = nullptr;
  uint32_t rows = 0, perRow = 0;
  // Fetching a channel after the drawing shows that the sizes in the head are still usable.
  EXPECT_EQ(zelGetFingerprintData(&raw, 6, &data, &rows, &perRow), ZELQUARNE_SENSOR_OK);
  zelFreeFingerprintData(data);
  EXPECT_EQ(zelFreeCapturedFingerprint(&scanning), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelFreeCapturedFingerprint(&raw), ZELQUARNE_SENSOR_OK);
}

// A delivered record's rows and columns are the caller's to change; the buffer behind its data
// pointer is not. Every export that reads or writes the pixels checks rows x columns against
// the buffer it gave out, and refuses (-2, error line, nothing drawn, nothing written) a record
// that claims more, or whose pointer the library never gave out or already took back.
TEST(CaptureRecords, BitmapsOfRecordsThatClaimMoreThanTheirDataAreRefused) {
  Delivered grey;
  deliverWith(1, 0, &grey);
  // A plain copy that shares the data pointer with grey. The cases built from it are never freed;
  // the block still belongs to grey.
  const ZELQUARNE_FINGERPRINT delivered = grey.record;
  const size_t size = static_cast<size_t>(delivered.rows) * delivered.columns;
  std::vector<uint8_t> callersBytes(size * 400, 0x5A);
  Delivered freed;
  deliverWith(1, 0, &freed);
  const ZELQUARNE_FINGERPRINT stale = freed.record;
  // No record is delivered between this free and the cases below, so the old address is not handed
  // out for a new record in the meantime.
  ASSERT_EQ(zelFreeCapturedFingerprint(&freed.record), ZELQUARNE_SENSOR_OK);

  struct Case {
    const char* what;
    ZELQUARNE_FINGERPRINT record;
  };
  std::vector<Case> cases;
  // Builds each case from the good record with one change applied, so the part left alone is known
  // to be acceptable.
  auto with = [&](const char* what, auto change) {
    Case c{what, delivered};
    change(c.record);
    cases.push_back(c);
  };
  with("one row more", [](ZELQUARNE_FINGERPRINT& r) { r.rows += 1; });
  with("one column more", [](ZELQUARNE_FINGERPRINT& r) { r.columns += 1; });
  with("400 times the rows", [](ZELQUARNE_FINGERPRINT& r) { r.rows *= 400; });
  // Swapping alone keeps the product and would still fit. With 400 rows of 240, the swap gives 240
  // rows of 400, both 96000 bytes; the extra row makes it 96400.
  with("rows and columns swapped and one more", [](ZELQUARNE_FINGERPRINT& r) {
    std::swap(r.rows, r.columns);
    r.rows += 1;
  });
  with("the caller's own bytes", [&](ZELQUARNE_FINGERPRINT& r) { r.pFingerprintData = callersBytes.data(); });
  // One byte in and one row fewer stays within the block, yet it is refused: only the start
  // address the library gave out counts.
  with("inside the delivered buffer", [](ZELQUARNE_FINGERPRINT& r) {
    r.pFingerprintData = static_cast<uint8_t*>(r.pFingerprintData) + 1;
    r.rows -= 1;
  });
  cases.push_back({"a copy of a freed record", stale});

  using Draw = int32_t (*)(ZELQUARNE_FINGERPRINT*, ZELBITMAP*);
  // The wrappers capture nothing, so they convert to plain function pointers and give four exports
  // with different parameters one common signature.
  const struct {
    const char* name;
    Draw draw;
  } exports[] = {
      {"zelCreateBitmap", [](ZELQUARNE_FINGERPRINT* r, ZELBITMAP* h) { return zelCreateBitmap(r, h, 1, 1); }},
      {"zelCreateBitmapWithMinutiae",
       [](ZELQUARNE_FINGERPRINT* r, ZELBITMAP* h) { return zelCreateBitmapWithMinutiae(r, nullptr, h, 0, 0); }},
      {"zelCreateBinarizedBitmap", [](ZELQUARNE_FINGERPRINT* r, ZELBITMAP* h) { return zelCreateBinarizedBitmap(r, h); }},
      {"zelCreateBinarizedBitmapWithMinutiae",
       [](ZELQUARNE_FINGERPRINT* r, ZELBITMAP* h) { return zelCreateBinarizedBitmapWithMinutiae(r, nullptr, h); }},
  };
  const std::vector<uint8_t> deliveredBytes = grey.bytes;
  for (const auto& e : exports) {
    // The same case records are passed to all four exports in turn, so a refusal must also leave
    // the record's fields alone.
    for (Case& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ", " + c.what);
      test::TraceCapture trace;
      ZELBITMAP h = reinterpret_cast<ZELBITMAP>(&c);  // must be cleared
      EXPECT_EQ(e.draw(&c.record, &h), ZELQUARNE_SENSOR_invalidParameter);
      EXPECT_EQ(h, nullptr);
      EXPECT_TRUE(trace.contains("do not fit the data")) << trace.all();
    }
  }
  // Compared with the bytes copied at delivery, this catches a binarising export that wrote before
  // it refused.
  const auto* now = static_cast<const uint8_t*>(delivered.pFingerprintData);
  EXPECT_EQ(std::vector<uint8_t>(now, now + size), deliveredBytes);
  EXPECT_EQ(callersBytes, std::vector<uint8_t>(size * 400, 0x5A));

  // The record as delivered still draws.
  ZELBITMAP h = nullptr;
  // Drawn last, after the byte comparison, so whatever binarising does to the pixels cannot
  // disturb that check.
  EXPECT_EQ(zelCreateBinarizedBitmap(&grey.record, &h), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(zelDeleteBitmap(h), ZELQUARNE_SENSOR_OK);
}

// The "save" files: private to the user, in a private folder, and readable by an outside
// decoder with the delivered pixels.
TEST(CaptureSave, FilesArePrivateAndTheBitmapHoldsTheDeliveredImage) {
  const std::string base = captureSaveBaseName(8);
  const fs::path folder = fs::path(base).parent_path();
  EXPECT_EQ(folder.filename(), "Kelvarin");
  EXPECT_NE(fs::path(base).filename().string().find("_8_bits"), std::string::npos);

  auto sd = freshCapture();
  // The raw save and the delivery get the same base name, and between them they must leave the
  // four files checked below.
  saveRawCapture(*sd, base);
  ZELQUARNE_FINGERPRINT record = emptyRecord();
  ASSERT_EQ(deliverImageCapture(&record, *sd, 2, base), ZELQUARNE_SENSOR_printReady);

  const std::string bmp = base + "_" + ImageProcessingEngine::GetProcessorName(2) + ".bmp";
  for (const std::string& f : {base + "_RAW.bmp", base + ".zel", bmp, base + ".zelQUARNE_Fingerprint"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::is_regular_file(f));
    // The mask keeps only the read, write and execute bits, so the files must be exactly 0600 and
    // the folder 0700.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // This file holds the pixels with no header, so 400 rows of 240 columns would make exactly 96000
  // bytes.
  EXPECT_EQ(fs::file_size(base + ".zelQUARNE_Fingerprint"), static_cast<uintmax_t>(record.rows) * record.columns);

  const std::string gray = test::scratchDir() + "/saved.gray";
  // The skip comes after the checks on names, permissions and size, so those still run where the
  // decoder is not installed.
  if (!test::programsOnPath({"convert", "identify"})) GTEST_SKIP() << "ImageMagick is not installed";
  const test::ProgramRun size =
      test::runProgram("identify", {"-format", "%w %h", bmp}, {}, 30000, test::Output::captureStdout);
  ASSERT_EQ(size.exitCode, 0);
  unsigned w = 0, h = 0;
  ASSERT_EQ(std::sscanf(size.output.c_str(), "%u %u", &w, &h), 2) << size.output;
  EXPECT_EQ(w, record.columns);
  EXPECT_EQ(h, record.rows);
  // The gray: form is bare samples, one byte per pixel at depth 8, so the output can be read
  // straight into w x h bytes.
  const test::ProgramRun converted = test::runProgram("convert", {bmp, "-depth", "8", "gray:" + gray});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(gray.c_str(), "rb"), &std::fclose);
  ASSERT_TRUE(in);
  ASSERT_EQ(std::fread(pixels.data(), 1, pixels.size(), in.get()), pixels.size());
  // The bitmap stores the first row as its bottom line, so a viewer shows it upside down.
  const auto* delivered = static_cast<const uint8_t*>(record.pFingerprintData);
  // Counts differing rows, not bytes. In a picture of 400 rows, row 0 as decoded is compared with
  // delivered row 399.
  size_t mismatches = 0;
  for (size_t r = 0; r < h; ++r)
    mismatches += std::memcmp(&pixels[r * w], delivered + (h - 1 - r) * w, w) != 0;
  EXPECT_EQ(mismatches, 0u);
  zelFreeCapturedFingerprint(&record);
}

TEST(CaptureSave, NeverWritesThroughALink) {
  const std::string dir = test::scratchDir();
  const std::string victim = dir + "/victim";
  { std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(victim.c_str(), "w"), &std::fclose); std::fputs("keep", f.get()); }
  const std::string link = dir + "/capture.bmp";
  fs::create_symlink(victim, link);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_FALSE(writePrivateBytes(link, bytes, sizeof bytes));
  EXPECT_EQ(fs::file_size(victim), 4u);
  // The link itself must survive as well: removing it and writing a new file in its place would
  // also be wrong.
  EXPECT_TRUE(fs::is_symlink(link));
}


// zelGetFingerprint connects to the service's own sensors; here they are fake units that play
// the simulated swipe, so the whole wait and its cancel from another thread can be watched.
class GetFingerprintFromServiceUnits : public test::HandleListFixture {
 protected:
  // The base fixture starts the service, and a fatal failure there returns only from the base,
  // hence the check. The maker and the swipe file are set before insertUnit, so that the inserted
  // unit is a fake one with a swipe to play.
  void SetUp() override {
    HandleListFixture::SetUp();
    if (HasFatalFailure()) return;
    Sensor::setServiceSensorMaker(&test::FakeUnitSensor::make);
    const std::string swipe = test::scratchDir() + "/unit.zel";
    std::string error;
    ASSERT_TRUE(sim::writeCaptureFile(*freshCapture(), swipe, &error)) << error;
    setenv("ZEL_SOFTWARE_SENSOR_FILE", swipe.c_str(), 1);
    ASSERT_TRUE(core->insertUnit(0));
  }
  // The maker is cleared before the base tears down, so no fake maker stays behind for later
  // tests.
  void TearDown() override {
    Sensor::setServiceSensorMaker(nullptr);
    HandleListFixture::TearDown();
  }
};

// The capture's first "pending" event, for a test to wait on.
struct PendingSeen {
  std::mutex lock;
  std::condition_variable changed;
  bool seen = false;

  // Needed between two captures: the flag from an earlier one would otherwise let wait return at
  // once.
  void reset() {
    std::lock_guard held(lock);
    seen = false;
  }
  bool wait() {
    std::unique_lock held(lock);
    // The predicate covers an event that came before the wait began and wake-ups without an event.
    // After 20 seconds it returns false, so a capture that never starts fails the test instead of
    // hanging it.
    return changed.wait_for(held, std::chrono::seconds(20), [&] { return seen; });
  }
};
// Global because the capture callback is a plain function and cannot capture a test's locals. The
// last event is atomic, as the callback may run on a different thread from the one that reads it.
PendingSeen gPendingSeen;
std::atomic<int> gLastEvent{-1};
int32_t notePending(uint32_t event, intptr_t) {
  if (event == ZELQUARNE_CAPTURE_EVENT_PENDING) {
    std::lock_guard held(gPendingSeen.lock);
    gPendingSeen.seen = true;
    gPendingSeen.changed.notify_all();
  }
  gLastEvent = static_cast<int>(event);
  // Returns 1 for each event, and the first capture below runs to printReady with that answer.
  return 1;
}

TEST_F(GetFingerprintFromServiceUnits, DeliversAndCanBeCancelledFromAnotherThread) {
  ZELQUARNE_FINGERPRINT record = emptyRecord();
  ASSERT_EQ(zelGetFingerprint(&record, 20000, notePending), ZELQUARNE_SENSOR_printReady);
  // The stop event must come last even after a successful delivery, so a caller can use it as the
  // end of the capture.
  EXPECT_EQ(gLastEvent.load(), static_cast<int>(ZELQUARNE_CAPTURE_EVENT_STOPPED));
  EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
  EXPECT_EQ(record.columns, 240u);
  EXPECT_GT(record.rows, 300u);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  EXPECT_EQ(gpSensorHandles.load()->count(), 0);  // its connection is closed again

  // The first capture has already set the flag, and the wait below must see the second one's
  // event.
  gPendingSeen.reset();
  int32_t waited = 0;
  std::thread waiter([&] { waited = zelGetFingerprint(&record, 0, notePending); });
  // Cancelling before the capture is pending could find nothing to cancel and return notAcquiring,
  // as the later cancel does; the waiter might then never be released.
  EXPECT_TRUE(gPendingSeen.wait()) << "the capture never said it was pending";
  EXPECT_EQ(zelCancelGetFingerprint(), ZELQUARNE_SENSOR_OK);
  waiter.join();
  EXPECT_NE(waited, ZELQUARNE_SENSOR_printReady);
  EXPECT_NE(waited, ZELQUARNE_SENSOR_printPending);
  EXPECT_EQ(gLastEvent.load(), static_cast<int>(ZELQUARNE_CAPTURE_EVENT_STOPPED));
  EXPECT_EQ(zelCancelGetFingerprint(), ZELQUARNE_SENSOR_notAcquiring);
  EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
}

// With "save" on, a capture's files go to the data folder; a refused one (a link, another
// account's, no folder) gets nothing, neither there nor where it leads, and says so. The
// capture itself is still delivered.
TEST_F(GetFingerprintFromServiceUnits, SavedCapturesNeverLandInARefusedDataFolder) {
  auto save = settings::make(settings::kSave);
  save->setValue(static_cast<uint32_t>(1));
  // Kept so the real data folder can be put back once the loop has pointed the variable at each
  // refused folder.
  const std::string appData = platform::environmentValue("XDG_DATA_HOME");
  for (const test::RefusedDataFolder& c : test::plantRefusedDataFolders("capture-folders")) {
    SCOPED_TRACE(c.what);
    // Some folders need root to set up. Those are reported and passed over, so the remaining cases
    // still run.
    if (!c.planted) {
      std::printf("not planted here (needs root): %s\n", c.what);
      continue;
    }
    setenv("XDG_DATA_HOME", c.appData.c_str(), 1);
    test::TraceCapture trace;
    ZELQUARNE_FINGERPRINT record = emptyRecord();
    // Saving is a side task: its refusal must not change the capture's status or the grey record.
    EXPECT_EQ(zelGetFingerprint(&record, 20000, nullptr), ZELQUARNE_SENSOR_printReady);
    EXPECT_EQ(record.dataType, ZELQUARNE_DATATYPE_GRAY);
    EXPECT_TRUE(trace.contains("zelCaptureStatus: capture files not saved: ")) << trace.all();
    EXPECT_TRUE(test::nothingLandedIn(c));
    EXPECT_EQ(zelFreeCapturedFingerprint(&record), ZELQUARNE_SENSOR_OK);
  }
  // Both the folder and the save setting are restored, or later captures would write files or look
  // in a planted folder.
  setenv("XDG_DATA_HOME", appData.c_str(), 1);
  save->setValue(static_cast<uint32_t>(0));
}

// A record handed to a capture must not carry a data pointer the library never gave out (or
// took back already): it is refused with -2 before any scan starts, and the caller's bytes
// and pointer stay as they were.
TEST_F(GetFingerprintFromServiceUnits, CapturesRefuseRecordsWithDataTheLibraryDidNotGiveOut) {
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
  ASSERT_EQ(zelOpenSensor(0xFFFFFFFEu, 0, 1, &handle), ZELQUARNE_SENSOR_OK);
  Delivered freed;
  deliverWith(1, 0, &freed);
  // Keeps the data pointer of a delivered record beyond its release, to stand for a record the
  // caller copied too early.
  const ZELQUARNE_FINGERPRINT stale = freed.record;
  ASSERT_EQ(zelFreeCapturedFingerprint(&freed.record), ZELQUARNE_SENSOR_OK);
  uint8_t callersBytes[32];
  std::memset(callersBytes, 0x3C, sizeof callersBytes);

  using Start = int32_t (*)(ZELQUARNE_SENSOR_HANDLE, ZELQUARNE_FINGERPRINT*);
  const struct {
    const char* name;
    Start start;
  } exports[] = {
      {"zelCapture", &zelCapture},
      {"zelRawCapture", &zelRawCapture},
      {"zelGetFingerprintFromSensor",
       [](ZELQUARNE_SENSOR_HANDLE h, ZELQUARNE_FINGERPRINT* r) { return zelGetFingerprintFromSensor(h, r, 50, nullptr); }},
  };
  for (const auto& e : exports) {
    // The refusal must not depend on the type, so each export is tried with three types and two
    // records, 18 calls in all.
    for (uint32_t dataType : {0u, ZELQUARNE_DATATYPE_GRAY, ZELQUARNE_DATATYPE_RAW}) {
      SCOPED_TRACE(std::string(e.name) + ", dataType " + std::to_string(dataType));
      ZELQUARNE_FINGERPRINT own = emptyRecord(dataType);
      own.pFingerprintData = callersBytes;
      // 4 x 4 is 16 bytes and fits in the 32 available, so the size gives no reason to refuse;
      // only the pointer does.
      own.rows = own.columns = 4;
      ZELQUARNE_FINGERPRINT copy = stale;
      copy.dataType = dataType;
      for (ZELQUARNE_FINGERPRINT* record : {&own, &copy}) {
        const void* before = record->pFingerprintData;
        EXPECT_EQ(e.start(handle, record), ZELQUARNE_SENSOR_invalidParameter);
        EXPECT_EQ(record->pFingerprintData, before);
        // The attached bit would mean that a scan had begun and put its capture in the record, so
        // it must stay clear.
        EXPECT_EQ(record->dataType & ZELQUARNE_DATATYPE_CAPTURE_ATTACHED, 0u);
      }
    }
  }
  for (uint8_t b : callersBytes) ASSERT_EQ(b, 0x3C);
  // The count covers the whole process: no refused start may leave a capture attached.
  EXPECT_EQ(RecordMemory::instance().attachedCount(), 0u);
  EXPECT_EQ(zelCloseSensor(handle), ZELQUARNE_SENSOR_OK);
}

}  // namespace
}  // namespace zel
