/*
 * Tells a PNG by its first bytes and decodes it through libpng into one byte of grey per pixel.
 * Decoding reads the header, sets the conversions that the colour type and depth call for, and
 * only then sizes the buffers from the converted layout. A libpng error goes through onError,
 * which keeps the message and jumps back to the cleanup in readPngPicture. Built without libpng,
 * the reader refuses with a message while the signature test still works.
 */
#include "png_input.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if ZEL_HAVE_PNG
#include <png.h>
#endif

namespace zel::tools {

bool isPngFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return got == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

#if ZEL_HAVE_PNG

namespace {

// libpng requires that an error handler does not return, so this one ends in a jump to the setjmp
// in readPngPicture. The message is first copied into that function's string, which reports it.
void onError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error) *error = message ? message : "malformed PNG";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

bool pngInputSupported() { return true; }

bool readPngPicture(const std::string& path, GrayPicture* picture, double* dpi, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string why;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(file);
    if (error) *error = "out of memory";
    return false;
  }
  // Everything libpng may jump over lives outside this frame's automatic variables.
  auto rows = std::make_unique<std::vector<png_bytep>>();
  auto pixels = std::make_unique<std::vector<uint8_t>>();
  // Entered a second time, with a non-zero value, when libpng fails further down. file, png and
  // info are not reassigned after this point, so they can still be released here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (error) *error = path + ": " + why;
    return false;
  }
  png_init_io(png, file);
  png_set_user_limits(png, kPgmMaxSide, kPgmMaxSide);
  png_read_info(png, info);
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA || colour == PNG_COLOR_TYPE_PALETTE)
    png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  png_set_tRNS_to_alpha(png);
  png_set_strip_alpha(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The row pointers below step by width bytes, which fits only one 8-bit channel. png_error does
  // not return; it ends in the cleanup above.
  if (png_get_channels(png, info) != 1 || png_get_rowbytes(png, info) != width) png_error(png, "unsupported PNG layout");
  pixels->resize(static_cast<size_t>(width) * height);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = pixels->data() + static_cast<size_t>(y) * width;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_uint_32 xRes = 0, yRes = 0;
  int unit = 0;
  // pHYs counts pixels per metre and an inch is 0.0254 m: 19685 gives 499.999, rounded to 500.
  // Without a usable value *dpi keeps what the caller put there.
  if (dpi && png_get_pHYs(png, info, &xRes, &yRes, &unit) && unit == PNG_RESOLUTION_METER && xRes > 0)
    *dpi = std::round(xRes * 0.0254);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  picture->pixels = std::move(*pixels);
  return true;
}

#else

bool pngInputSupported() { return false; }

bool readPngPicture(const std::string& path, GrayPicture*, double*, std::string* error) {
  if (error) *error = path + ": this build reads PGM only (libpng was not found)";
  return false;
}

#endif

}  // namespace zel::tools
