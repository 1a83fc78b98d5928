// SPDX-License-Identifier: LGPL-2.1-or-later
// Bitmap exports: a fingerprint record's grey image, plain or as its binarised ridge image, as a
// bitmap handle, the stock picture when the record holds none, and the readers and release of
// the handles.
//
// None of these has the sensor call frame: they touch only the caller's record and the
// bitmaps, so they work before zelInitialize and during a suspend.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "api/bitmap_handles.h"
#include "api/find_zelquarne_version.h"
#include "api/record_gray_image.h"
#include "api/record_memory.h"
#include "image/bitmap/bmp_builder.h"
#include "image/bitmap/stock_bitmap.h"
#include "image/features/binarize_image.h"
#include "image/features/extraction_context.h"
#include "image/gray_scale_image.h"
#include "utility/vtrace.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

enum class RecordImage { None, WrongVersion, TooLarge, DoesNotFit, Gray };

// What a record offers to draw. Only delivered grey bytes count as an image: during a scan the
// data pointer is the library's capture container, and raw data starts with a head of channel
// sizes, neither of which may be shown or overwritten as pixels. The record's rows and columns
// are the caller's to change, so the pixels are read (and written back) only when the buffer
// the library gave out for that pointer holds rows x columns bytes.
RecordImage classifyRecord(const ZELQUARNE_FINGERPRINT* record,
                           const ZELQUARNE_FINGERPRINT** found) {
  *found = nullptr;
  if (record == nullptr) return RecordImage::None;
  const auto* r = static_cast<const ZELQUARNE_FINGERPRINT*>(
      FindZELQUARNEVersion(record, ZELQUARNE_RECORD_VERSION));
  if (r == nullptr) return RecordImage::WrongVersion;
  *found = r;
  if (r->pFingerprintData == nullptr || r->rows == 0 || r->columns == 0) return RecordImage::None;
  if (r->dataType != ZELQUARNE_DATATYPE_GRAY) return RecordImage::None;
  // The size is checked before anything is allocated or read: the BMP's 32-bit size field and
  // the grey image's signed 32-bit pixel count bound it.
  const uint64_t pixels = static_cast<uint64_t>(r->rows) * r->columns;
  if (bmpFileLength(r->rows, r->columns) == 0 ||
      pixels > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return RecordImage::TooLarge;
  size_t allocated = 0;
  if (!RecordMemory::instance().allocatedSize(r->pFingerprintData, &allocated) || allocated < pixels)
    return RecordImage::DoesNotFit;
  return RecordImage::Gray;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBitmap(
    const ZELQUARNE_FINGERPRINT* pFingerprint, ZELBITMAP* phBitmap, int32_t invertFlag,
    int32_t biasFlag) {
  ZELQUARNE_SENSOR_STATUS status = ZELQUARNE_SENSOR_failed;
  try {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor::zelCreateBitmap --->");
    if (phBitmap == nullptr) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelQUARNE_Sensor::zelCreateBitmap - phBitmap is NULL");
      return ZELQUARNE_SENSOR_failed;
    }
    *phBitmap = nullptr;
    const ZELQUARNE_FINGERPRINT* record = nullptr;
    switch (classifyRecord(pFingerprint, &record)) {
      case RecordImage::WrongVersion:
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor::zelCreateBitmap - record %p has no version %u block",
                  static_cast<const void*>(pFingerprint), ZELQUARNE_RECORD_VERSION);
        status = ZELQUARNE_SENSOR_invalidParameter;
        break;
      case RecordImage::TooLarge:
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor::zelCreateBitmap - %lu rows x %lu columns is too large",
                  static_cast<unsigned long>(record->rows),
                  static_cast<unsigned long>(record->columns));
        status = ZELQUARNE_SENSOR_failed;
        break;
      case RecordImage::DoesNotFit:
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor::zelCreateBitmap - %lu rows x %lu columns do not fit the data %p",
                  static_cast<unsigned long>(record->rows),
                  static_cast<unsigned long>(record->columns), record->pFingerprintData);
        status = ZELQUARNE_SENSOR_invalidParameter;
        break;
      case RecordImage::None:
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                  "zelQUARNE_Sensor::zelCreateBitmap - no image in the record, stock bitmap");
        *phBitmap = createStockBitmap();
        status = ZELQUARNE_SENSOR_OK;
        break;
      case RecordImage::Gray: {
        *phBitmap =
            CreateBitmapHandle(grayImageOfRecord(record, invertFlag == 1, biasFlag == 1, 0));
        if (*phBitmap != nullptr) {
          status = ZELQUARNE_SENSOR_OK;
        } else {
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelQUARNE_Sensor::zelCreateBitmap - no bitmap could be made");
          status = ZELQUARNE_SENSOR_failed;
        }
        break;
      }
    }
  } catch (...) {
    traceCaughtException("zelQUARNE_Sensor.DLL zelCreateBitmap");
  }
  return status;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBitmapWithMinutiae(
    const ZELQUARNE_FINGERPRINT* pFingerprint, void* /*pReserved*/, ZELBITMAP* phBitmap,
    int32_t invertFlag, int32_t biasFlag) {
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor::zelCreateBitmapWithMinutiae --->");
  return zelCreateBitmap(pFingerprint, phBitmap, invertFlag, biasFlag);
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelDeleteBitmap(ZELBITMAP hBitmap) {
  try {
    if (BitmapHandles::remove(hBitmap)) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelDeleteBitmap( %p ) done",
                static_cast<void*>(hBitmap));
      return ZELQUARNE_SENSOR_OK;
    }
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelDeleteBitmap( %p ) FAILED, not a bitmap of this library",
              static_cast<void*>(hBitmap));
  } catch (...) {
    traceCaughtException("zelDeleteBitmap");
    return ZELQUARNE_SENSOR_failed;
  }
  return ZELQUARNE_SENSOR_invalidParameter;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetBitmapSize(ZELBITMAP hBitmap, int32_t* pWidth,
                                                               int32_t* pHeight) {
  try {
    if (pWidth != nullptr && pHeight != nullptr &&
        BitmapHandles::visit(hBitmap, [&](const DibBitmap& dib) {
          *pWidth = dib.width();
          *pHeight = dib.height();
        }))
      return ZELQUARNE_SENSOR_OK;
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelGetBitmapSize( %p ) FAILED, BAD PARAMS", static_cast<void*>(hBitmap));
  } catch (...) {
    traceCaughtException("zelGetBitmapSize");
    return ZELQUARNE_SENSOR_failed;
  }
  return ZELQUARNE_SENSOR_invalidParameter;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetBitmapPixels(ZELBITMAP hBitmap,
                                                                 uint8_t* pBuffer,
                                                                 uint32_t bufferSize) {
  try {
    bool copied = false;
    if (pBuffer != nullptr)
      BitmapHandles::visit(hBitmap, [&](const DibBitmap& dib) {
        copied = dib.copyPixels(pBuffer, bufferSize);
      });
    if (copied) return ZELQUARNE_SENSOR_OK;
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
              "zelGetBitmapPixels( %p ) FAILED, BAD PARAMS, buffer %p of %lu bytes",
              static_cast<void*>(hBitmap), static_cast<void*>(pBuffer),
              static_cast<unsigned long>(bufferSize));
  } catch (...) {
    traceCaughtException("zelGetBitmapPixels");
    return ZELQUARNE_SENSOR_failed;
  }
  return ZELQUARNE_SENSOR_invalidParameter;
}

namespace {

// Bytes set aside for the feature list of a binarisation; nothing reads the list.
constexpr size_t kFeaturesAreaBytes = 10000;

struct ContextDeleter {
  void operator()(features::ExtractionContext* c) const noexcept {
    features::releaseExtractionContext(c);
  }
};

// The binarised copy of a record's image, sampled through 500 dpi and back.
std::vector<uint8_t> binarisedCopy(const ZELQUARNE_FINGERPRINT& record) {
  const size_t size = static_cast<size_t>(record.rows) * record.columns;
  const auto* data = static_cast<const uint8_t*>(record.pFingerprintData);
  std::vector<uint8_t> copy(data, data + size);
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - memory copied");
  std::unique_ptr<features::ExtractionContext, ContextDeleter> context(
      features::createExtractionContext());
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - context created");
  if (context) {
    std::vector<features::FeaturePoint> area(kFeaturesAreaBytes / sizeof(features::FeaturePoint));
    int32_t count = 0;
    // The verdict is not looked at: an image that fails the quality test is still shown as
    // far as it was binarised; an unusable resolution or size leaves the copy as it was.
    features::binarizeImage(record.columns, record.rows, copy.data(), record.DPI, area.data(),
                            area.size(), &count, context.get());
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
              "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - image extracted from fingerprint");
    area.clear();
    area.shrink_to_fit();
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - features freed");
    context.reset();
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - context freed");
  }
  return copy;
}

}  // namespace

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBinarizedBitmap(
    ZELQUARNE_FINGERPRINT* pFingerprint, ZELBITMAP* phBitmap) {
  ZELQUARNE_SENSOR_STATUS status = ZELQUARNE_SENSOR_failed;
  try {
    ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor::zelCreateBinarizedBitmap --->");
    if (phBitmap == nullptr) {
      ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap = phBitmap is NULL");
    } else {
      *phBitmap = nullptr;
      const ZELQUARNE_FINGERPRINT* found = nullptr;
      const RecordImage kind = classifyRecord(pFingerprint, &found);
      if (kind == RecordImage::WrongVersion) {
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - record %p has no version %u block",
                  static_cast<void*>(pFingerprint), ZELQUARNE_RECORD_VERSION);
        status = ZELQUARNE_SENSOR_invalidParameter;
      } else if (kind == RecordImage::TooLarge) {
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - %lu rows x %lu columns is too large",
                  static_cast<unsigned long>(found->rows), static_cast<unsigned long>(found->columns));
      } else if (kind == RecordImage::DoesNotFit) {
        ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                  "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - %lu rows x %lu columns do not fit the data %p",
                  static_cast<unsigned long>(found->rows), static_cast<unsigned long>(found->columns),
                  found->pFingerprintData);
        status = ZELQUARNE_SENSOR_invalidParameter;
      } else {
        if (kind == RecordImage::Gray) {
          // The found block is the caller's own record (a version-1 first block is the one
          // found), which this export writes back into.
          ZELQUARNE_FINGERPRINT& record = const_cast<ZELQUARNE_FINGERPRINT&>(*found);
          std::vector<uint8_t> copy = binarisedCopy(record);
          const GrayScaleImage image(copy.data(), static_cast<int32_t>(record.rows),
                                     static_cast<int32_t>(record.columns), false, false, 0);
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - grayscaleimage created");
          *phBitmap = CreateBitmapHandle(image);
          std::memcpy(record.pFingerprintData, copy.data(), copy.size());
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - bitmap extracted");
          copy.clear();
          copy.shrink_to_fit();
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - image deleted");
        } else {
          // The stock picture is compiled in; its data stands where a module's resources would.
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - loading stock bitmap, ghModule=%p",
                    static_cast<const void*>(stockPicture()));
          *phBitmap = createStockBitmap();
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - loaded stock bitmap, handle is %p",
                    static_cast<void*>(*phBitmap));
        }
        if (*phBitmap != nullptr) {
          status = ZELQUARNE_SENSOR_OK;
        } else {
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - at the end, *phBitmap was NULL ???");
          status = ZELQUARNE_SENSOR_failed;
        }
        int32_t width = 0, height = 0;
        if (BitmapHandles::visit(*phBitmap, [&](const DibBitmap& dib) {
              width = dib.width();
              height = dib.height();
            })) {
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - *phBitmap=%p has dimensions x=%ld,y=%ld",
                    static_cast<void*>(*phBitmap), static_cast<long>(width), static_cast<long>(height));
        } else {
          ZEL_TRACE(VTRACE_ZELQUARNESENSOR | VTRACE_ERROR, false,
                    "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap - failed GetBitmapDimensionEx, *phBitmap=%p",
                    static_cast<void*>(*phBitmap));
        }
      }
    }
  } catch (...) {
    traceCaughtException("zelQUARNE_Sensor.DLL zelCreateBinarizedBitmap");
  }
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true, "zelQUARNE_Sensor.DLL.zelCreateBinarizedBitmap done status=%d",
            static_cast<int>(status));
  return status;
}

extern "C" ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBinarizedBitmapWithMinutiae(
    ZELQUARNE_FINGERPRINT* pFingerprint, void* /*pReserved*/, ZELBITMAP* phBitmap) {
  ZEL_TRACE(VTRACE_ZELQUARNESENSOR, true,
            "zelQUARNE_Sensor::zelCreateBinarizedBitmapWithMinutiae --->");
  return zelCreateBinarizedBitmap(pFingerprint, phBitmap);
}
