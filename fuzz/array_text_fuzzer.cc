// SPDX-License-Identifier: LGPL-2.1-or-later
// The array text form: any input is read or refused within the limits, and whatever is
// read writes back to a text that reads back to the same array.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image.h"
#include "image/text_reader.h"

namespace {

bool readBack(const std::string& text, zel::Image& out) {
  std::string copy = text;
  std::FILE* file = fmemopen(copy.data(), copy.size(), "r");
  if (file == nullptr) std::abort();
  bool ok = false;
  {
    // The reader hands back what it read ahead when it goes, so it goes before the stream.
    zel::TextReader in(file);
    ok = out.ReadText(in, 0xFFFFFFFFu);
  }
  std::fclose(file);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes choose the value mask.
  const uint32_t mask = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  if (text.empty()) return 0;
  std::FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return 0;
  zel::Image image;
  bool ok = false;
  {
    zel::TextReader in(file);
    ok = image.ReadText(in, mask);
  }
  std::fclose(file);
  if (!ok) return 0;
  if (image.Rows() > zel::kVArrayMaxTextRows || image.Cols() > zel::kVArrayMaxTextCols) std::abort();
  std::string written;
  image.AppendText(written);
  // Values can come back in more digits than they were read in ("999999999" is the float
  // 1e9), so only a text whose lines still fit the row-line limit must read back.
  size_t longest = 0;
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    if (end == std::string::npos) end = written.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  if (longest > zel::kVArrayMaxTextLine) return 0;
  zel::Image again;
  if (!readBack(written, again)) std::abort();
  std::string rewritten;
  again.AppendText(rewritten);
  if (rewritten != written) std::abort();
  return 0;
}
