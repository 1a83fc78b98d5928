// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/image.h"

#include <cstring>

#include "image/text_reader.h"

namespace zel {

// Text and byte forms of the image channel and the time stamps. AppendText writes the orientation
// line, the VArray head and then the rows; WriteText sends that same text to a stream, and
// ReadText takes the orientation line off before VArray parses the rest.
void Image::AppendTextHead(std::string& out) const {
  out += m_reversed ? ":b\n" : ":f\n";
  VArray::AppendTextHead(out);
}

void Image::AppendText(std::string& out) const {
  AppendTextHead(out);
  AppendTextRows(out, 0, Rows());
}

bool Image::WriteText(std::FILE* stream) const {
  if (stream == nullptr) return false;
  std::string text;
  AppendText(text);
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool Image::ReadText(TextReader& in, uint32_t mask) {
  const int first = in.get();
  if (first == ':') {
    const int flag = in.get();
    m_reversed = flag == 'b';
    // The rest of the flag line is not used.
    int c = flag;
    while (c != '\n' && c != EOF) c = in.get();
  } else {
    // This character already belongs to the array text, so it goes back for VArray::ReadText to
    // find.
    in.unget(first);
  }
  return VArray::ReadText(in, mask);
}

size_t TimeStamps::ByteSize() const { return NumElements() * 4; }

uint8_t* TimeStamps::WriteBytes(uint8_t* out) const {
  const size_t n = NumElements();
  const float* p = Data();
  for (size_t i = 0; i < n; ++i) {
    const float v = p[i];
    // Truncated toward zero; values outside 32 bits are held at the nearest end.
    int32_t t = 0;
    // A NaN fails all three tests, v == v included, and so leaves t at 0.
    if (v >= 2147483520.0f) t = INT32_MAX;
    else if (v <= -2147483648.0f) t = INT32_MIN;
    else if (v == v) t = static_cast<int32_t>(v);
    std::memcpy(out, &t, sizeof t);
    out += sizeof t;
  }
  return out;
}

}  // namespace zel
