// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/pgm_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

namespace zel {
namespace {

// Skips blanks and '#' comments; returns the next header number or -1.
long nextHeaderNumber(const uint8_t* data, size_t size, size_t* pos) {
  // Loops because a comment may be followed by more blanks or by another comment.
  for (;;) {
    while (*pos < size && std::isspace(data[*pos])) ++*pos;
    if (*pos < size && data[*pos] == '#') {
      while (*pos < size && data[*pos] != '\n') ++*pos;
      continue;
    }
    break;
  }
  // When the bytes run out, *pos equals size; parsePgmHeader uses that to tell a cut-off header
  // from a wrong character.
  if (*pos >= size || !std::isdigit(data[*pos])) return -1;
  long value = 0;
  while (*pos < size && std::isdigit(data[*pos])) {
    value = value * 10 + (data[*pos] - '0');
    // Stops long before value could overflow. Sides and maxval have far lower limits, so no usable
    // number is lost.
    if (value > 1000000) return -1;
    ++*pos;
  }
  return value;
}

// The header alone: fills width, height, maxval and the offset of the first pixel byte.
// Returns false with a reason; *incomplete is set when more bytes could still make it whole.
bool parsePgmHeader(const uint8_t* data, size_t size, long* width, long* height, long* maxval,
                    size_t* pixelsAt, const char** why, bool* incomplete) {
  *incomplete = false;
  // No bytes at all, or a lone 'P', may still grow into "P5"; anything else is wrong for good.
  if (size < 2 || data[0] != 'P' || data[1] != '5') {
    *incomplete = size < 2 && (size == 0 || data[0] == 'P');
    *why = "not a binary PGM (P5) file";
    return false;
  }
  size_t pos = 2;
  *width = nextHeaderNumber(data, size, &pos);
  *height = nextHeaderNumber(data, size, &pos);
  *maxval = nextHeaderNumber(data, size, &pos);
  // This comes before the range checks because a number cut off by the end of the data looks like
  // a smaller valid one: 512 cut after two digits reads as 51. Even a whole maxval needs the blank
  // after it.
  if (pos >= size) {
    *incomplete = true;
    *why = "malformed PGM header";
    return false;
  }
  // Also catches the -1 that nextHeaderNumber returns for a missing or oversized number.
  if (*width <= 0 || *height <= 0 || *width > kPgmMaxSide || *height > kPgmMaxSide) {
    *why = "PGM size out of range";
    return false;
  }
  if (*maxval <= 0 || *maxval > 255) {
    *why = "PGM maxval must be 1..255 (8-bit)";
    return false;
  }
  if (!std::isspace(data[pos])) {
    *why = "malformed PGM header";
    return false;
  }
  *pixelsAt = pos + 1;  // exactly one blank ends the header
  return true;
}

// Stretches samples to 0..255, rounding to the nearest value: with maxval 100, a sample of 50
// gives (12750 + 50) / 100 = 128. Samples above maxval count as maxval, which keeps the result
// within a byte.
void finishPicture(long width, long height, long maxval, GrayPicture* picture) {
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  if (maxval < 255)
    for (auto& p : picture->pixels) p = static_cast<uint8_t>((std::min<long>(p, maxval) * 255 + maxval / 2) / maxval);
}

// Closes the file when the reader leaves.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Works on a whole file in memory. Bytes after the last pixel are ignored, and *picture is not
// touched until the header and the length have been checked.
bool parsePgm(const uint8_t* data, size_t size, GrayPicture* picture, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (data == nullptr || picture == nullptr) return fail("no data");
  long width = 0, height = 0, maxval = 0;
  size_t pos = 0;
  const char* why = nullptr;
  bool incomplete = false;
  if (!parsePgmHeader(data, size, &width, &height, &maxval, &pos, &why, &incomplete)) return fail(why);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // A parsed header leaves pos at or below size, so the subtraction cannot wrap around.
  if (size - pos < count) return fail("PGM pixel data is short");
  picture->pixels.assign(data + pos, data + pos + count);
  finishPicture(width, height, maxval, picture);
  return true;
}

bool readPgm(const std::string& path, GrayPicture* picture, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  if (picture == nullptr) return fail("no picture to read into");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  // The header first, from a prefix that grows until it holds the whole header: a file of
  // junk after a valid header is never read beyond the pixels the header asks for.
  constexpr size_t kHeaderLimit = 64 * 1024;  // comments included
  std::vector<uint8_t> head;
  long width = 0, height = 0, maxval = 0;
  size_t pos = 0;
  // The prefix grows from 512 to 1024 bytes and so on up to kHeaderLimit. Each pass reads just the
  // added bytes but parses again from the start.
  for (size_t want = 512;; want *= 2) {
    const size_t had = head.size();
    head.resize(std::min(want, kHeaderLimit));
    const size_t got = std::fread(head.data() + had, 1, head.size() - had, file.get());
    // Cuts off the part fread did not fill, so the parser sees file bytes alone.
    head.resize(had + got);
    if (std::ferror(file.get())) return fail("read error");
    const char* why = nullptr;
    bool incomplete = false;
    if (parsePgmHeader(head.data(), head.size(), &width, &height, &maxval, &pos, &why, &incomplete))
      break;
    // Gives up when more bytes cannot help, when the file has ended, or when the limit is reached.
    if (!incomplete || got == 0 || head.size() >= kHeaderLimit) return fail(why);
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The prefix usually holds pixels as well. A 10 x 10 picture with a 13-byte header fits whole
  // into the first 512 bytes: already is 100, rest is 0, and nothing more is read.
  const size_t already = std::min(count, head.size() - pos);
  picture->pixels.resize(count);
  std::copy_n(head.begin() + static_cast<long>(pos), already, picture->pixels.begin());
  const size_t rest = count - already;
  if (rest > 0 && std::fread(picture->pixels.data() + already, 1, rest, file.get()) != rest) {
    // The pixels were already resized, so a short read empties them instead of leaving a
    // half-filled picture.
    picture->pixels.clear();
    return fail(std::ferror(file.get()) ? "read error" : "PGM pixel data is short");
  }
  finishPicture(width, height, maxval, picture);
  return true;
}

bool writePgm(const std::string& path, const GrayPicture& picture, std::string* error) {
  // The write below takes its length from pixels and the header takes it from the sides, so the
  // two must agree.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height) {
    if (error) *error = "picture has no consistent size";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << picture.width << ' ' << picture.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size()));
  // Pushes the buffered bytes out before the test below; otherwise a full disk might show up only
  // in the destructor, where nobody looks.
  out.flush();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zel
