// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/bitmap/bmp_images.h"

#include <cstdio>
#include <memory>

#include "image/bitmap/bmp_builder.h"
#include "image/gray_scale_image.h"
#include "image/varray.h"
#include "utility/vtrace.h"

namespace zel {

// Builds complete BMP files in memory from the library's image types and stores them on disk. Both
// builders settle the file length before they touch pixels, so a size the format cannot hold ends
// with false and an empty vector. The float path writes the header and scales its rows into the
// buffer itself, while the 8-bit path leaves both to buildBmpFromBytes.
bool BuildBmpFromArray(VArray& array, std::vector<uint8_t>* bmp) {
  bmp->clear();
  const uint32_t imageRows = array.Rows();
  const uint32_t imageCols = array.Cols();
  const size_t length = bmpFileLength(imageRows, imageCols);
  if (length == 0) return false;
  bmp->assign(length, 0);
  writeBmpHeader(bmp->data(), imageRows, imageCols, length);
  const size_t bmpLineCols = bmpPaddedRowLength(imageCols);
  if (imageRows == 0 || imageCols == 0) return true;

  const double smallest = array.MinValue();
  const double largest = array.MaxValue();
  VArrayBufferLock lock(array);
  const float* elements = lock.data();
  // Without elements the result still counts as built: a header followed by the zero bytes from
  // assign.
  if (elements == nullptr) return true;
  if (bmpLineCols == imageCols) {
    const size_t sz = lock.size();
    ZELASSERT(sz == (unsigned long) (imageRows * bmpLineCols));
  }
  uint8_t* pBmpBits = bmp->data() + kBmpPixelOffset;
  for (uint32_t r = 0; r < imageRows; ++r) {
    const float* in = elements + static_cast<size_t>(r) * imageCols;
    // Output rows start bmpLineCols apart, input rows imageCols apart. With 5 columns the step is
    // 8, and the 3 spare bytes keep their zeros.
    uint8_t* out = pBmpBits + r * bmpLineCols;
    for (uint32_t c = 0; c < imageCols; ++c) out[c] = ToGray(in[c], smallest, largest);
  }
  return true;
}

bool BuildBmpFromGray(const GrayScaleImage& image, std::vector<uint8_t>* bmp) {
  if (image.Rows() < 0 || image.Cols() < 0) {
    bmp->clear();
    return false;
  }
  const uint32_t imageRows = static_cast<uint32_t>(image.Rows());
  const uint32_t imageCols = static_cast<uint32_t>(image.Cols());
  if (!buildBmpFromBytes(image.Data(), imageRows, imageCols, bmp)) return false;
  const size_t sz = bmp->size() - kBmpPixelOffset;
  const size_t bmpLineCols = bmpPaddedRowLength(imageCols);
  ZELASSERT(sz == imageRows * bmpLineCols);
  return true;
}

bool writeBytesFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return false;
  // Buffered bytes may be written only on closing, so a failing fclose means an incomplete file.
  // release() comes first to keep the unique_ptr from closing it a second time.
  return std::fclose(file.release()) == 0;
}

bool WriteBmpFile(VArray& array, const std::string& path) {
  std::vector<uint8_t> bmp;
  if (!BuildBmpFromArray(array, &bmp)) return false;
  return writeBytesFile(path, bmp);
}

}  // namespace zel
