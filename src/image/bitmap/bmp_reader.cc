// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/bitmap/bmp_reader.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "image/bitmap/bmp_builder.h"

namespace zel {

namespace {

// Checks an 8-bit BMP from memory or disk and unpacks it into a BmpPicture. readBmpFile gathers
// the whole file and passes it to parseBmp, which tests the header, palette and pixel extents in
// turn, each against the bytes that remain. Values collect in a local picture that is moved out
// only after the last check, so a failure leaves the caller's picture as it was.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

bool parseBmp(const uint8_t* data, size_t size, BmpPicture* picture, std::string* error) {
  if (data == nullptr || picture == nullptr) return fail(error, "no data");
  if (size < kBmpFileHeaderSize + kBmpInfoHeaderSize) return fail(error, "file too short for its headers");
  if (data[0] != 'B' || data[1] != 'M') return fail(error, "not a BMP file");
  BmpPicture p;
  p.fileSize = le32(data + 2);
  p.pixelOffset = le32(data + 10);
  const uint32_t infoSize = le32(data + 14);
  // size is at least 54 here, so the subtraction cannot wrap, and a huge infoSize is caught before
  // it enters any sum.
  if (infoSize < kBmpInfoHeaderSize || infoSize > size - kBmpFileHeaderSize)
    return fail(error, "bad information header size");
  p.width = static_cast<int32_t>(le32(data + 18));
  p.height = static_cast<int32_t>(le32(data + 22));
  if (le16(data + 26) != 1) return fail(error, "plane count is not 1");
  if (le16(data + 28) != 8) return fail(error, "not 8 bits per pixel");
  if (le32(data + 30) != 0) return fail(error, "compressed files are not supported");
  p.xPixelsPerMetre = le32(data + 38);
  p.yPixelsPerMetre = le32(data + 42);
  p.coloursUsed = le32(data + 46);
  if (p.coloursUsed == 0) p.coloursUsed = 256;
  if (p.coloursUsed > 256) return fail(error, "more than 256 palette entries");
  // INT32_MIN has no positive counterpart in 32 bits, so it must be refused before the negation
  // below.
  if (p.width < 0 || p.height == std::numeric_limits<int32_t>::min())
    return fail(error, "bad picture size");
  const uint32_t width = static_cast<uint32_t>(p.width);
  // A negative height marks a top-down file. Only the line count matters here, since the lines are
  // kept in file order either way.
  const uint32_t lines = static_cast<uint32_t>(p.height < 0 ? -p.height : p.height);

  const size_t paletteStart = kBmpFileHeaderSize + infoSize;
  const size_t paletteBytes = static_cast<size_t>(p.coloursUsed) * 4;
  if (paletteBytes > size - paletteStart) return fail(error, "palette truncated");
  std::memcpy(p.palette, data + paletteStart, paletteBytes);
  if (p.pixelOffset < paletteStart + paletteBytes || p.pixelOffset > size)
    return fail(error, "bad pixel data offset");

  // The same size limit as the writer: nothing larger is ever produced or accepted.
  if (bmpFileLength(lines, width) == 0) return fail(error, "picture too large");
  const size_t row = bmpPaddedRowLength(width);
  // The file holds padded lines, the picture tight ones: 3 lines of 5 pixels need 3 x 8 = 24 bytes
  // here but only 15 in pixels.
  const size_t needed = row * lines;
  if (needed > size - p.pixelOffset) return fail(error, "pixel data truncated");
  p.pixels.resize(static_cast<size_t>(width) * lines);
  const uint8_t* src = data + p.pixelOffset;
  for (uint32_t y = 0; y < lines; ++y)
    std::memcpy(p.pixels.data() + static_cast<size_t>(y) * width, src + y * row, width);
  *picture = std::move(p);
  return true;
}

bool readBmpFile(const std::string& path, BmpPicture* picture, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(error, "cannot open the file");
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Tested after each chunk, so reading stops at most one chunk beyond what a 32-bit size can
    // express.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail(error, "file too large");
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  if (std::ferror(file.get())) return fail(error, "read error");
  return parseBmp(bytes.data(), bytes.size(), picture, error);
}

}  // namespace zel
