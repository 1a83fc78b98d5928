// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ir_rate_image_processor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/gray_scale_image.h"
#include "image/processing/ir_rate.h"
#include "image/sensor_data.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// Round half away from zero, + 128, clamped to a byte; NaN counts as 0 (byte 128). Written
// without branches so the column loops vectorise: after the clamp, v - trunc(v) is exact.
inline uint8_t sensorByte(float value) {
  float v = value == value ? value : 0.0f;
  v = v < -128.0f ? -128.0f : v;
  v = v > 127.0f ? 127.0f : v;
  const float truncated = static_cast<float>(static_cast<int>(v));
  const float fraction = v - truncated;
  const float step = fraction >= 0.5f ? 1.0f : (fraction <= -0.5f ? -1.0f : 0.0f);
  return static_cast<uint8_t>(static_cast<int>(truncated + step) + 128);
}

// A run of channel values as sensor bytes (complemented for the image columns).
void toSensorBytes(const float* __restrict in, uint32_t n, bool complement, uint8_t* __restrict out) {
  const uint8_t flip = complement ? 255 : 0;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(sensorByte(in[i]) ^ flip);
}

// Value + 0.5 truncated, low 16 bits, little-endian.
inline void putRounded16(uint8_t* out, float value) {
  int64_t v = 0;
  if (value == value && value > -2147483648.0f && value < 2147483648.0f)
    v = static_cast<int64_t>(static_cast<double>(value) + 0.5);
  const uint16_t low = static_cast<uint16_t>(v & 0xFFFF);
  out[0] = static_cast<uint8_t>(low & 0xFF);
  out[1] = static_cast<uint8_t>(low >> 8);
}

}  // namespace

bool IR_Rate_ImageProcessor::RebuildLines(const SensorData& sd, uint32_t maxLines,
                                          std::vector<uint8_t>* lines) {
  const Image& image = sd.ImageData();
  const RateData& rate = sd.RateDataChannel();
  const uint32_t imageCols = image.Cols();
  const uint32_t rateCols = rate.Cols();
  if (imageCols + rateCols > kMaxLineColumns) return false;
  const uint32_t rows = std::min(image.Rows(), maxLines);
  lines->assign(static_cast<size_t>(rows) * ir_rate::kLineBytes, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* line = lines->data() + static_cast<size_t>(r) * ir_rate::kLineBytes;
    line[0] = 1;
    line[1] = 254;
    putRounded16(line + 2, sd.TimeStampAt(r));
    line[4] = sensorByte(sd.S0At(r));
    line[5] = sensorByte(sd.S1At(r));
    uint8_t* out = line + 6;
    const float* pixels = image.RowData(r);
    toSensorBytes(pixels, imageCols, true, out);
    out += imageCols;
    // Per-row channels shorter than the image read as -128, as a checked Get would.
    const float* rates = rate.RowData(r);
    if (rates != nullptr)
      toSensorBytes(rates, rateCols, false, out);
    else
      std::fill(out, out + rateCols, uint8_t{0});
    out += rateCols;
    *out++ = sensorByte(sd.RateGainAt(r));
    *out++ = sensorByte(sd.ImageGainAt(r));
    putRounded16(out, sd.AdcOffsetAt(r));
    // The remaining 16 bytes stay zero.
  }
  return true;
}

int32_t IR_Rate_ImageProcessor::Process(SensorData& sd) {
  if (IsApplied(sd)) return -1;
  if (sd.GetStatus() == 1) {
    MarkApplied(sd);
    return -1;
  }
  Image& image = sd.ImageData();
  if (image.Rows() == 0 || image.Cols() == 0) {
    sd.SetStatus(1);
    sd.AddQualityFlags(0x4);
    MarkApplied(sd);
    return -1;
  }

  int32_t result = -1;
  try {
    std::vector<uint8_t> lines;
    if (!RebuildLines(sd, ir_rate::kMaxLines, &lines)) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
                "IR_Rate_ImageProcessor::Process: %u image and %u rate columns do not fit a line",
                static_cast<unsigned>(image.Cols()), static_cast<unsigned>(sd.RateDataChannel().Cols()));
      sd.SetStatus(1);
      MarkApplied(sd);
      return -1;
    }

    IR_Rate component;
    if (component.StartNewSwipe({kFlags, sd.GetFlexTapeID()}) != ir_rate::kStatusOk) {
      MarkApplied(sd);
      return -1;
    }
    component.AddLines(lines.data(), lines.size());
    component.Finish();
    std::vector<uint8_t> buffer(static_cast<size_t>(kMaxRowsTaken) * ir_rate::kImageColumns);
    const IR_Rate::Output out = component.TakeResult(buffer.data(), kMaxRowsTaken);

    uint32_t quality = 0;
    if (out.flags & 0x1) quality |= 0x2;
    if (out.flags & 0x2) quality |= 0x10;
    if (out.flags & 0x4) quality |= 0x2000;
    if (out.flags & 0x8) quality |= 0x1000;
    if (out.flags & 0x10) quality |= 0x4;
    // Result bits 0x1000 (border) and 0x2000 (sudden drop, too few channels) are not carried
    // into the quality flags: callers see them only through a rejection.

    // Everything that allocates comes before the first change to the capture, so running out
    // of memory leaves it as it was.
    const int32_t columns = out.rows > 0 ? out.columns : std::max(out.columns, 0);
    GrayScaleImage gray(buffer.data(), out.rows, columns, false, false, 0);
    sd.AddQualityFlags(quality);
    image.Clear(true);
    image.FromGrayScaleImage(gray);
    image.SetNumberRowsInImage(static_cast<uint32_t>(out.rows));
    image.SetMinFingerRow(0);
    image.SetMaxFingerRow(out.rows > 0 ? static_cast<uint32_t>(out.rows - 1) : 0);

    if (out.flags & ir_rate::kResultReject) {
      sd.AddQualityFlags(0x80000000u);
      sd.SetStatus(1);
      result = -1;
    } else {
      sd.SetStatus(0);
      result = 0;
    }
    sd.SetDPI(500);
    sd.SetYAxisDPI(250);
  } catch (const std::bad_alloc&) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
              "IR_Rate_ImageProcessor::Process: out of memory for the swipe buffers");
    result = -1;
  }
  MarkApplied(sd);
  return result;
}

}  // namespace zel
