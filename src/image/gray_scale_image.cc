#include "image/gray_scale_image.h"

#include <algorithm>
#include <limits>
#include <new>

#include "image/varray.h"

namespace zel {

void GrayScaleImage::allocate(int32_t rows, int32_t columns) {
  m_rows = rows;
  m_columns = columns;
  m_data.clear();
  if (rows < 1 || columns < 1) return;
  const int64_t size = static_cast<int64_t>(rows) * columns;
  // GetSize reports a signed 32-bit count: larger images cannot be described.
  if (size > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  m_data.assign(static_cast<size_t>(size), 0);
}

GrayScaleImage::GrayScaleImage(const uint8_t* bytes, int32_t rows, int32_t columns, bool invert, bool biased,
                               int32_t subtract) {
  allocate(rows, columns);
  if (bytes == nullptr) return;
  for (size_t i = 0; i < m_data.size(); ++i) {
    int32_t v = bytes[i];
    if (biased) v += 127;
    if (invert) v = 255 - (v % 256);
    const int32_t out = (v % 256) - subtract;
    m_data[i] = out < 0 ? 0 : static_cast<uint8_t>(std::min(out, 255));
  }
}

GrayScaleImage::GrayScaleImage(const ZELQUARNE_FINGERPRINT* record, bool invert, bool biased, int32_t subtract) {
  // Only a delivered grey image holds plain bytes: during a scan the pointer is the
  // library's capture, and a raw result starts with its table of sizes.
  if (record == nullptr || record->pFingerprintData == nullptr || record->dataType != ZELQUARNE_DATATYPE_GRAY ||
      record->rows > INT32_MAX || record->columns > INT32_MAX)
    return;
  *this = GrayScaleImage(static_cast<const uint8_t*>(record->pFingerprintData), static_cast<int32_t>(record->rows),
                         static_cast<int32_t>(record->columns), invert, biased, subtract);
}

GrayScaleImage::GrayScaleImage(VArray& array, int32_t subtract) {
  const int64_t rows = array.Rows(), cols = array.Cols();
  allocate(rows > INT32_MAX ? 0 : static_cast<int32_t>(rows), cols > INT32_MAX ? 0 : static_cast<int32_t>(cols));
  uint32_t count = 0;
  float* p = array.LockBuffer(&count);
  const size_t n = std::min<size_t>(count, m_data.size());
  if (p != nullptr && n != 0) {
    float lo = p[0], hi = p[0];
    for (size_t i = 1; i < n; ++i) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const int32_t g = ToGray(p[i], lo, hi) - subtract;
      m_data[i] = g < 0 ? 0 : static_cast<uint8_t>(std::min(g, 255));
    }
  }
  array.UnlockBuffer(p);
}

}  // namespace zel
