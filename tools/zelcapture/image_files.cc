// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "image/png_file.h"
#include "image/private_file.h"

namespace zelcapture {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Writes grey pixels as BMP or PNG files that only their owner can read. Both writers first check
// the dimensions and then create the file through the same private-file helper. The BMP is
// assembled completely in memory and written in one go, while the PNG is handed to the library's
// writer once the private file exists. Failures come back as false with a message in *error.
uint32_t perMetre(uint32_t dpi) { return static_cast<uint32_t>(dpi / 0.0254 + 0.5); }

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first, as BMP requires: 1078 (0x436) is stored as 36 04 00 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The upper limit also keeps the BMP sums within 32 bits: 65535 columns pad to 65536, and 65536 x
// 65535 plus the 1078 header bytes still fits.
bool validSize(uint32_t rows, uint32_t columns, std::string* error) {
  if (rows == 0 || columns == 0 || rows > 65535 || columns > 65535) {
    *error = "no image to write (" + std::to_string(rows) + " x " + std::to_string(columns) + ")";
    return false;
  }
  return true;
}

File openForWriting(const std::string& path, std::string* error) {
  // Fingerprint pictures are owner-only, like the raw capture file.
  std::string why;
  File file(zel::createPrivateFile(path, &why), &std::fclose);
  if (!file) *error = path + ": " + (why.empty() ? std::strerror(errno) : why);
  return file;
}

}  // namespace

bool writeGreyBmp(const std::string& path, const uint8_t* pixels, uint32_t rows, uint32_t columns,
                  uint32_t dpiX, uint32_t dpiY, std::string* error) {
  if (!validSize(rows, columns, error)) return false;
  // BMP lines are padded to a multiple of four bytes: 385 columns take 388, and 384 stay 384.
  const uint32_t stride = (columns + 3u) & ~3u;
  // File header, info header and 256 palette entries of four bytes put the first pixel at byte
  // 1078.
  const uint32_t offset = 14 + 40 + 256 * 4;
  const uint32_t imageBytes = stride * rows;
  std::vector<uint8_t> b;
  b.reserve(offset + imageBytes);
  b.push_back('B');
  b.push_back('M');
  put32(b, offset + imageBytes);
  put32(b, 0);
  put32(b, offset);
  put32(b, 40);
  put32(b, columns);
  put32(b, rows);  // positive height: bottom line first
  put16(b, 1);
  put16(b, 8);
  put32(b, 0);
  put32(b, imageBytes);
  // BMP counts pixels per metre, so 500 dpi is stored as 19685.
  put32(b, perMetre(dpiX));
  put32(b, perMetre(dpiY));
  put32(b, 256);
  put32(b, 0);
  // Entry i is the grey of level i, so pixel bytes can be copied unchanged as palette indices.
  for (uint32_t i = 0; i < 256; ++i) {
    b.push_back(static_cast<uint8_t>(i));
    b.push_back(static_cast<uint8_t>(i));
    b.push_back(static_cast<uint8_t>(i));
    b.push_back(0);
  }
  // The test comes before the decrement, so the unsigned index runs from rows - 1 down to 0 and
  // stops there.
  for (uint32_t r = rows; r-- > 0;) {
    const uint8_t* line = pixels + static_cast<size_t>(r) * columns;
    b.insert(b.end(), line, line + columns);
    b.insert(b.end(), stride - columns, 0);
  }
  File file = openForWriting(path, error);
  if (!file) return false;
  // fclose is checked because buffered data may fail only when flushed; release() hands over the
  // pointer so that it is not closed twice. After a short fwrite the smart pointer does the
  // closing.
  if (std::fwrite(b.data(), 1, b.size(), file.get()) != b.size() || std::fclose(file.release()) != 0) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

bool writeGreyPng(const std::string& path, const uint8_t* pixels, uint32_t rows, uint32_t columns,
                  uint32_t dpiX, uint32_t dpiY, std::string* error) {
  if (!validSize(rows, columns, error)) return false;
  // Made owner-only first; the PNG writer then truncates and fills it, keeping its mode.
  File file = openForWriting(path, error);
  if (!file) return false;
  // Close this handle before the PNG writer opens the same path by name.
  file.reset();
  // The writer takes the width before the height, the reverse of this function's own order.
  return zel::writePng(path, pixels, columns, rows, 1, dpiX, dpiY, error);
}

}  // namespace zelcapture
