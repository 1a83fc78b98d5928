// SPDX-License-Identifier: LGPL-2.1-or-later
#include "picture_io.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/png_file.h"

namespace zel::tools {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The handle closes the file on each return path. When fopen fails it is empty, and unique_ptr
// does not call fclose for a null pointer.
File openFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

// Only s is lowered, so suffix must be given in lower case: "A.PNG" matches ".png".
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // Without this the unsigned subtraction below would wrap for a name shorter than the suffix.
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool readGreyPicture(const std::string& path, GrayPicture* picture, int* dpi, std::string* error) {
  if (!isPngFile(path)) return readPgm(path, picture, error);
  double stated = 0;
  if (!readPng(path, picture, &stated, error)) return false;
  if (stated > 0) *dpi = static_cast<int>(stated);
  return true;
}

bool isColourPictureName(const std::string& path) { return endsWith(path, ".png") || endsWith(path, ".ppm"); }

bool writeColourPicture(const std::string& path, const ColourPicture& picture, std::string* error) {
  // Checked before anything is created; past this point a name that is not .png must be .ppm.
  if (!isColourPictureName(path)) {
    *error = "writes .png or .ppm only";
    return false;
  }
  if (endsWith(path, ".png"))
    return writePng(path, picture.rgb.data(), static_cast<uint32_t>(picture.width),
                    static_cast<uint32_t>(picture.height), 3, 0, 0, error);
  File file = openFile(path, "wb");
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  std::fprintf(file.get(), "P6\n%d %d\n255\n", picture.width, picture.height);
  if (std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), file.get()) != picture.rgb.size()) {
    *error = "cannot write " + path;
    return false;
  }
  // Buffered bytes may reach the disk only now, so a full disk can first show here. release()
  // gives up ownership beforehand, or the handle would close the file a second time.
  if (std::fclose(file.release()) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zel::tools
