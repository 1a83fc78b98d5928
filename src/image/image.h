// SPDX-License-Identifier: LGPL-2.1-or-later
// Image, the fingerprint image channel, and the typed capture channels of SensorData.
#pragma once

#include "image/varray.h"

namespace zel {

// The image channel: a VArray plus whether its columns are stored left/right reversed.
// The text form starts with a ":b" (reversed) or ":f" line.
class Image : public VArray {
 public:
  Image() = default;
  ~Image() override = default;
  Image(const Image&) = default;
  Image& operator=(const Image&) = default;

  bool reversed() const { return m_reversed; }
  void setReversed(bool reversed) { m_reversed = reversed; }

  void CopyFrom(const Image& src) {
    VArray::CopyFrom(src);
    m_reversed = src.m_reversed;
  }
  using VArray::CopyFrom;

  bool WriteText(std::FILE* stream) const override;
  using VArray::ReadText;
  // A missing ":" line leaves reversed as it was.
  bool ReadText(TextReader& in, uint32_t mask) override;
  void AppendText(std::string& out) const override;
  void AppendTextHead(std::string& out) const override;

 private:
  bool m_reversed = false;
};

// Channel types: same data as VArray, their own types for SensorData.
class S0S1 : public VArray {};
class Gain : public VArray {};
class Offset : public VArray {};
class AntiSpoof : public VArray {};
class RateData : public VArray {};

// Time stamps deliver four bytes per element: the value truncated to a signed 32-bit
// integer, in native byte order.
class TimeStamps : public VArray {
 public:
  size_t ByteSize() const override;
  uint8_t* WriteBytes(uint8_t* out) const override;
};

}  // namespace zel
