#include "picture_io.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef ZEL_HAVE_PNG
#include <png.h>
#endif

namespace zel::tools {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File openFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

#ifdef ZEL_HAVE_PNG

// Largest side accepted from a PNG, as for PGM, so a crafted header cannot ask for gigabytes.
constexpr png_uint_32 kMaxSide = kPgmMaxSide;

void pngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message;
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool readPng(FILE* file, GrayPicture* picture, int* dpi, std::string* error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (png == nullptr) {
    *error = "cannot start the PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "cannot start the PNG reader";
    return false;
  }
  // Whatever changes after setjmp lives behind pointers that are set before it, so a jump
  // back finds them intact.
  std::vector<uint8_t>* const pixels = &picture->pixels;
  const std::unique_ptr<std::vector<png_bytep>> rowList =
      std::make_unique<std::vector<png_bytep>>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    pixels->clear();
    if (error->empty()) *error = "malformed PNG";
    return false;
  }
  png_init_io(png, file);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA ||
      colour == PNG_COLOR_TYPE_PALETTE) {
    png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  }
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != width)
    png_error(png, "PNG is not 8-bit grey after conversion");
  pixels->assign(static_cast<size_t>(width) * height, 0);
  std::vector<png_bytep>& rows = *rowList;
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = pixels->data() + static_cast<size_t>(y) * width;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_uint_32 xRes = 0, yRes = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xRes, &yRes, &unit) && unit == PNG_RESOLUTION_METER && xRes > 0) {
    *dpi = static_cast<int>(std::lround(xRes * 0.0254));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  return true;
}

bool writePng(FILE* file, const ColourPicture& picture, std::string* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (png == nullptr) {
    *error = "cannot start the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "cannot start the PNG writer";
    return false;
  }
  std::vector<png_bytep> rows(picture.height);
  for (int y = 0; y < picture.height; ++y) {
    rows[y] =
        const_cast<png_bytep>(picture.rgb.data() + static_cast<size_t>(y) * picture.width * 3);
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (error->empty()) *error = "PNG could not be written";
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

#endif

}  // namespace

bool pngSupported() {
#ifdef ZEL_HAVE_PNG
  return true;
#else
  return false;
#endif
}

bool readGreyPicture(const std::string& path, GrayPicture* picture, int* dpi, std::string* error) {
  File file = openFile(path, "rb");
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file.get());
  static const unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got == sizeof magic && std::memcmp(magic, kPngMagic, sizeof magic) == 0) {
#ifdef ZEL_HAVE_PNG
    std::rewind(file.get());
    error->clear();
    return readPng(file.get(), picture, dpi, error);
#else
    *error = "this build reads no PNG (libpng was not found); convert to PGM";
    return false;
#endif
  }
  file.reset();
  return readPgm(path, picture, error);
}

bool writeColourPicture(const std::string& path, const ColourPicture& picture, std::string* error) {
  File file = openFile(path, "wb");
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  if (endsWith(path, ".png")) {
#ifdef ZEL_HAVE_PNG
    error->clear();
    if (!writePng(file.get(), picture, error)) return false;
#else
    *error = "this build writes no PNG (libpng was not found); use .ppm";
    return false;
#endif
  } else {
    std::fprintf(file.get(), "P6\n%d %d\n255\n", picture.width, picture.height);
    if (std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), file.get()) != picture.rgb.size()) {
      *error = "cannot write " + path;
      return false;
    }
  }
  if (std::fclose(file.release()) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zel::tools
