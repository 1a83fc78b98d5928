// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/png_file.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zel {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A failed open gives a File that tests false, and unique_ptr does not call fclose for a null
// pointer.
File openFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

// libpng reports errors by longjmp: the message goes to the caller's string first.
void onError(png_structp png, png_const_charp message) {
  // The error pointer is the string &why handed over when the read or write struct was created.
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message != nullptr ? message : "malformed PNG";
  // Lands in the setjmp branch of readPng or writePng. libpng does not allow an error handler to
  // return.
  png_longjmp(png, 1);
}

// Warnings are dropped on purpose: without a handler libpng would print them to stderr.
void onWarning(png_structp, png_const_charp) {}

// PNG stores pixels per metre and an inch is 0.0254 m: 500 dpi gives 19685.04, stored as 19685.
// readPng turns that back into 499.999 and rounds it to 500.
uint32_t perMetre(uint32_t dpi) { return static_cast<uint32_t>(dpi / 0.0254 + 0.5); }

}  // namespace

bool isPngFile(const std::string& path) {
  File file = openFile(path, "rb");
  if (!file) return false;
  unsigned char head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return got == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

bool readPng(const std::string& path, GrayPicture* picture, double* dpi, std::string* error) {
  File file = openFile(path, "rb");
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  std::string why;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, onError, onWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    // Covers both failures, as libpng accepts a pointer to a null struct here.
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "cannot start the PNG reader";
    return false;
  }
  // What changes after setjmp lives behind pointers set before it, so a jump back finds
  // them intact.
  const auto rows = std::make_unique<std::vector<png_bytep>>();
  const auto pixels = std::make_unique<std::vector<uint8_t>>();
  // setjmp returns 0 on the first pass; a later libpng error comes back here with a nonzero value.
  // The structs are freed by hand, while the file and the buffers are freed by their owners.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = path + ": " + (why.empty() ? std::string("malformed PNG") : why);
    return false;
  }
  png_init_io(png, file.get());
  // A larger side makes png_read_info fail through onError, before any pixel memory is requested.
  png_set_user_limits(png, kPgmMaxSide, kPgmMaxSide);
  png_read_info(png, info);
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  // The conversions from here on must be requested before png_read_update_info, which works them
  // into the row size and channel count checked below.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Scales as well as unpacks: in a 1-bit picture, 1 becomes 255.
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  // Turns a tRNS chunk into an alpha channel, so that the next call removes it just like stored
  // alpha.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_alpha(png);
  // The 1 asks for conversion without a warning or error on coloured pixels; the two -1 values
  // select libpng's default weights.
  if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA ||
      colour == PNG_COLOR_TYPE_PALETTE)
    png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The row pointers below are width bytes apart, so a longer row would write into the next one
  // and past the end of the buffer.
  if (png_get_channels(png, info) != 1 || png_get_rowbytes(png, info) != width)
    png_error(png, "not 8-bit grey after conversion");
  pixels->assign(static_cast<size_t>(width) * height, 0);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = pixels->data() + static_cast<size_t>(y) * width;
  // Needs the pointers to all rows at once because an interlaced PNG fills the picture in several
  // passes.
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_uint_32 xRes = 0, yRes = 0;
  int unit = 0;
  if (dpi != nullptr && png_get_pHYs(png, info, &xRes, &yRes, &unit) && unit == PNG_RESOLUTION_METER &&
      xRes > 0)
    *dpi = std::round(xRes * 0.0254);
  png_destroy_read_struct(&png, &info, nullptr);
  // The caller's picture is filled only now, so a failed read leaves it as it was.
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  picture->pixels = std::move(*pixels);
  return true;
}

bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              int channels, uint32_t dpiX, uint32_t dpiY, std::string* error) {
  // Checked before the file is opened, because mode "wb" empties an existing file. PNG_UINT_31_MAX
  // is the largest side the format can store.
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
      (channels != 1 && channels != 3) || pixels == nullptr) {
    *error = "no picture to write (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    return false;
  }
  File file = openFile(path, "wb");
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  std::string why;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, onError, onWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    *error = "cannot start the PNG writer";
    return false;
  }
  const auto rows = std::make_unique<std::vector<png_bytep>>(height);
  const size_t stride = static_cast<size_t>(width) * channels;
  // The cast only satisfies libpng's row type; writing reads the rows and does not change them.
  for (uint32_t y = 0; y < height; ++y) (*rows)[y] = const_cast<png_bytep>(pixels + y * stride);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = path + ": " + (why.empty() ? std::string("PNG write failed") : why);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpiX != 0 && dpiY != 0) png_set_pHYs(png, info, perMetre(dpiX), perMetre(dpiY), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // release() keeps the deleter from closing the file a second time. The result matters because
  // fclose writes out the last buffered bytes and may fail doing so.
  if (std::fclose(file.release()) != 0) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace zel
