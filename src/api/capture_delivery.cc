// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/capture_delivery.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "api/record_memory.h"
#include "image/bitmap/bmp_images.h"
#include "image/file_sensor_data_output_stream.h"
#include "image/gray_scale_image.h"
#include "image/image.h"
#include "image/private_file.h"
#include "image/processing/image_processing_engine.h"
#include "image/sensor_data.h"
#include "image/timestamped_file_name.h"
#include "utility/data_folder.h"
#include "utility/library_settings.h"
#include "utility/vtrace.h"

namespace zel {
namespace {

// Fills the caller's record from a finished capture along two separate paths: raw channels copied
// as one block, or an image processed, cut, converted and turned to the chosen orientation. Both
// paths take the delivered bytes from RecordMemory and touch the record only after that allocation
// has succeeded, so a memory error leaves it as it was. The orientation pair is the only state
// kept between calls, and it affects the image path alone. Saving to disk comes on top: a failed
// write is traced and does not change the status returned for the capture.
std::atomic<uint32_t> gImageRowOrder{1};
std::atomic<uint32_t> gImageMirror{0};

// Raw records report these fixed resolutions, while the image path asks the capture for its own.
constexpr uint32_t kRawDPI = 500;
constexpr uint32_t kRawYAxisDPI = 250;

// The steady clock keeps a change of the system time from bending a measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies the grey image into out in the chosen orientation.
void copyOriented(const GrayScaleImage& gray, uint8_t* out, uint32_t rowOrder, uint32_t mirror) {
  // Widened to size_t here so that the row offsets below are computed in the full pointer range.
  const auto rows = static_cast<size_t>(gray.Rows());
  const auto cols = static_cast<size_t>(gray.Cols());
  const uint8_t* src = gray.Data();
  if (src == nullptr) return;
  for (size_t r = 0; r < rows; ++r) {
    // With 3 rows and a row order other than 1, r = 0 reads source row 2 and r = 2 reads row 0.
    // The subtraction cannot wrap because r stays below rows.
    const uint8_t* line = src + (rowOrder == 1 ? r : rows - 1 - r) * cols;
    uint8_t* dst = out + r * cols;
    if (mirror == 0) {
      std::memcpy(dst, line, cols);
    } else {
      // With 4 columns, dst[0] takes line[3] and dst[3] takes line[0]. Reversing needs separate
      // source and target rows, which out provides.
      for (size_t c = 0; c < cols; ++c) dst[c] = line[cols - 1 - c];
    }
  }
}

}  // namespace

// Values are stored unchecked because copyOriented gives each one a meaning. An image already
// copied keeps its orientation; the next delivery picks up the new one.
void setImageOrientation(uint32_t rowOrder, uint32_t mirror) noexcept {
  gImageRowOrder.store(rowOrder);
  gImageMirror.store(mirror);
}
uint32_t imageRowOrder() noexcept { return gImageRowOrder.load(); }
uint32_t imageMirror() noexcept { return gImageMirror.load(); }

bool rawBlockOfChannel(uint32_t channel, RawBlock* block) {
  // The position in this table is the channel number callers pass: 0 gives Image, 3 gives
  // TimeStamps, 6 gives Offset. Reordering or inserting entries therefore changes the meaning of
  // existing numbers; a new channel belongs at the end.
  static constexpr RawBlock kChannels[] = {RawBlock::Image,     RawBlock::Rate,      RawBlock::Calibration,
                                           RawBlock::TimeStamps, RawBlock::ImageGain, RawBlock::RateGain,
                                           RawBlock::Offset};
  // Channel 7 and above leave *block unwritten, so a caller must look at the result before using
  // it.
  if (channel >= std::size(kChannels)) return false;
  *block = kChannels[channel];
  return true;
}

int32_t deliverRawCapture(ZELQUARNE_FINGERPRINT* record, const SensorData& capture) {
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: copy raw fingerprint data with %lu rows in the image",
            static_cast<unsigned long>(capture.ImageRows()));
  // This size and the bytes written by writeRawResult must describe the same layout, since the
  // block is allocated to exactly this length.
  const size_t total = rawResultSize(capture);
  uint8_t* out = RecordMemory::instance().allocate(total);
  if (out == nullptr) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureStatus: failed to allocate memory for copy, size = %lu",
              static_cast<unsigned long>(total));
    return ZELQUARNE_SENSOR_printErrorMemory;
  }
  writeRawResult(capture, out);
  // The record now refers to the RecordMemory block; nothing here releases it.
  record->pFingerprintData = out;
  record->rows = capture.ImageRows();
  record->columns = capture.ImageCols();
  record->DPI = kRawDPI;
  record->YAxisDPI = kRawYAxisDPI;
  record->qualityFlags = capture.GetQualityFlags();
  record->dataType = ZELQUARNE_DATATYPE_RAW;
  return ZELQUARNE_SENSOR_printReady;
}

// The engine works on the capture itself, so the image and resolutions are read from it only after
// processing. The filterLevel argument goes into the trace and the BMP name and is not handed to
// the engine here.
int32_t deliverImageCapture(ZELQUARNE_FINGERPRINT* record, SensorData& capture,
                            int32_t filterLevel, const std::string& saveBase) {
  const bool timing = VTrace::isEnabled();
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: process a fingerprint with %lu rows to level %d",
            static_cast<unsigned long>(capture.ImageRows()), filterLevel);
  auto start = std::chrono::steady_clock::now();
  theImageProcessingEngine().GetProcessedSensorData(capture);
  if (timing)
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: image processing took %f seconds",
              secondsSince(start));

  Image& image = capture.ImageData();
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: processing done, image has %d rows and %d columns",
            static_cast<int>(image.Rows()), static_cast<int>(image.Cols()));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: maxFingerRow=%d",
            static_cast<int>(image.GetMaxFingerRow()));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: minFingerRow=%d",
            static_cast<int>(image.GetMinFingerRow()));

  // Rows outside the image (an engine that found no finger) give an empty partial image
  // rather than a window past the channel.
  Image partial;
  // Finger rows 10 to 109 give a partial image of 100 rows, both ends included. A first finger row
  // of 200 in an image of 200 rows fails the last test and leaves the partial image empty.
  if (!image.IsEmpty() && image.GetMinFingerRow() <= image.GetMaxFingerRow() &&
      image.GetMinFingerRow() < image.Rows()) {
    partial.CopyRegion(image, image.GetMinFingerRow(), image.GetMaxFingerRow(), 0, image.Cols() - 1);
  }
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: cloned partial image with %d rows and %d columns",
            static_cast<int>(partial.Rows()), static_cast<int>(partial.Cols()));

  start = std::chrono::steady_clock::now();
  GrayScaleImage gray(partial, 0);
  if (timing)
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
              "zelCaptureStatus: conversion to GrayScaleImage took %f seconds", secondsSince(start));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelCaptureStatus: converted to GrayScaleImage with %d rows and %d columns", gray.Rows(),
            gray.Cols());

  // Clamped before use as unsigned: a count of -1 would otherwise turn into 4294967295 rows.
  const auto rows = static_cast<uint32_t>(gray.Rows() > 0 ? gray.Rows() : 0);
  const auto cols = static_cast<uint32_t>(gray.Cols() > 0 ? gray.Cols() : 0);
  const size_t bytes = static_cast<size_t>(rows) * cols;
  uint8_t* out = nullptr;
  // An empty image is still a ready result, with zero rows and a null data pointer. Skipping the
  // allocation also means that a null from allocate can only stand for a memory failure.
  if (bytes != 0) {
    out = RecordMemory::instance().allocate(bytes);
    if (out == nullptr) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelCaptureStatus: failed to allocate memory for copy, size = %lu",
                static_cast<unsigned long>(bytes));
      return ZELQUARNE_SENSOR_printErrorMemory;
    }
    copyOriented(gray, out, imageRowOrder(), imageMirror());
  }
  // Every error return lies above this point, so the record is filled completely or not at all.
  record->rows = rows;
  record->columns = cols;
  record->DPI = capture.GetDPI();
  record->YAxisDPI = capture.GetYAxisDPI();
  record->qualityFlags = capture.GetQualityFlags();
  record->pFingerprintData = out;
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->rows=%d",
            static_cast<int>(rows));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->columns=%d",
            static_cast<int>(cols));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->DPI=%d",
            static_cast<int>(record->DPI));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->YAxisDPI=%d",
            static_cast<int>(record->YAxisDPI));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->qualityFlags=0x%08lx",
            static_cast<unsigned long>(record->qualityFlags));
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: pFingerprint->pFingerprintData=%p",
            static_cast<void*>(out));
  record->dataType = ZELQUARNE_DATATYPE_GRAY;
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, false, "zelCaptureStatus( %p ), %lux%lu print acquired, status=%ld",
            static_cast<void*>(record), static_cast<unsigned long>(rows),
            static_cast<unsigned long>(cols), static_cast<long>(ZELQUARNE_SENSOR_printReady));

  // The BMP is built from the partial image before orientation, whereas the dump holds the
  // delivered bytes with row order and mirroring applied. The two can therefore differ in layout
  // for the same print.
  if (!saveBase.empty()) {
    const std::string bmpName =
        saveBase + "_" + ImageProcessingEngine::GetProcessorName(filterLevel) + ".bmp";
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: save image file %s", bmpName.c_str());
    std::vector<uint8_t> bmp;
    if (BuildBmpFromArray(partial, &bmp)) writePrivateBytes(bmpName, bmp.data(), bmp.size());
    // An empty image has no delivered bytes and so gets no dump file.
    if (out != nullptr) {
      const std::string dumpName = saveBase + ".zelQUARNE_Fingerprint";
      if (writePrivateBytes(dumpName, out, bytes))
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                  "zelCaptureStatus: saved .zelQUARNE_Fingerprint file %s", dumpName.c_str());
    }
  }
  return ZELQUARNE_SENSOR_printReady;
}

bool saveSettingOn() {
  // A setting object that cannot be made counts as off.
  auto save = settings::make(settings::kSave);
  return save && save->getValue() != 0;
}

std::string captureSaveBaseName(uint16_t bitDepth) {
  const TimestampedFileName stem("zelQUARNE_Sensor", "", false);
  std::string path, why;
  if (!dataFolderPath(stem.text(), &path, &why)) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureStatus: capture files not saved: %s", why.c_str());
    return std::string();
  }
  // A depth of 8 ends the stem in "_8_bits"; each writer then appends its own suffix.
  return path + "_" + std::to_string(bitDepth) + "_bits";
}

// The base is used as given, so the empty string captureSaveBaseName returns on refusal must be
// caught by the caller. The two files are independent: a BMP that cannot be built or written does
// not stop the ZEL file.
void saveRawCapture(SensorData& capture, const std::string& base) {
  const std::string bmpName = base + "_RAW.bmp";
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: image file is %s", bmpName.c_str());
  std::vector<uint8_t> bmp;
  if (BuildBmpFromArray(capture.ImageData(), &bmp)) writePrivateBytes(bmpName, bmp.data(), bmp.size());

  const std::string zelName = base + ".zel";
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: ZEL file is %s", zelName.c_str());
  FileSensorDataOutputStream out(zelName);
  if (out.open() != 0) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelCaptureStatus: cannot create ZEL file %s", zelName.c_str());
    return;
  }
  // The stream is closed whether or not the write succeeded, and before success is traced.
  const bool written = out.write(capture) == 0;
  out.close();
  if (written)
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelCaptureStatus: saved ZEL file %s", zelName.c_str());
}

bool writePrivateBytes(const std::string& path, const uint8_t* bytes, size_t length) {
  std::string why;
  std::FILE* file = createPrivateFile(path, &why);
  if (file == nullptr) {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false, "cannot write %s: %s", path.c_str(),
              why.c_str());
    return false;
  }
  // A zero length still creates the file but skips fwrite, so bytes may be null then.
  const bool ok = length == 0 || std::fwrite(bytes, 1, length, file) == length;
  // Closing comes first in the expression so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail to reach the disk only at this point.
  return std::fclose(file) == 0 && ok;
}

}  // namespace zel
