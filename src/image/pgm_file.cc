#include "image/pgm_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace zel {
namespace {

// Skips blanks and '#' comments; returns the next header number or -1.
long nextHeaderNumber(const uint8_t* data, size_t size, size_t* pos) {
  for (;;) {
    while (*pos < size && std::isspace(data[*pos])) ++*pos;
    if (*pos < size && data[*pos] == '#') {
      while (*pos < size && data[*pos] != '\n') ++*pos;
      continue;
    }
    break;
  }
  if (*pos >= size || !std::isdigit(data[*pos])) return -1;
  long value = 0;
  while (*pos < size && std::isdigit(data[*pos])) {
    value = value * 10 + (data[*pos] - '0');
    if (value > 1000000) return -1;
    ++*pos;
  }
  return value;
}

}  // namespace

bool parsePgm(const uint8_t* data, size_t size, GrayPicture* picture, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (data == nullptr || picture == nullptr) return fail("no data");
  if (size < 2 || data[0] != 'P' || data[1] != '5') return fail("not a binary PGM (P5) file");
  size_t pos = 2;
  const long width = nextHeaderNumber(data, size, &pos);
  const long height = nextHeaderNumber(data, size, &pos);
  const long maxval = nextHeaderNumber(data, size, &pos);
  if (width <= 0 || height <= 0 || width > kPgmMaxSide || height > kPgmMaxSide)
    return fail("PGM size out of range");
  if (maxval <= 0 || maxval > 255) return fail("PGM maxval must be 1..255 (8-bit)");
  if (pos >= size || !std::isspace(data[pos])) return fail("malformed PGM header");
  ++pos;  // exactly one blank ends the header
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (size - pos < count) return fail("PGM pixel data is short");
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  picture->pixels.assign(data + pos, data + pos + count);
  if (maxval < 255)
    for (auto& p : picture->pixels) p = static_cast<uint8_t>((std::min<long>(p, maxval) * 255 + maxval / 2) / maxval);
  return true;
}

bool readPgm(const std::string& path, GrayPicture* picture, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!parsePgm(bytes.data(), bytes.size(), picture, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

bool writePgm(const std::string& path, const GrayPicture& picture, std::string* error) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height) {
    if (error) *error = "picture has no consistent size";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << picture.width << ' ' << picture.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size()));
  out.flush();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zel
