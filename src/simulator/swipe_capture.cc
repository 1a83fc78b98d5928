// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/swipe_capture.h"

#include <cstring>

#include "image/sensor_data.h"
#include "simulator/sensor_geometry.h"

namespace zel::sim {

namespace {

// Turns a simulated swipe into a filled capture container. Each per-line channel is cleared, sized
// to one row per line and then written through a buffer lock; image, rate, S0/S1 and time stamps
// come from the swipe, while gains, the ADC offset and anti-spoof readings are constants repeated
// on each row. The parameter block is copied in too, and the column counts used here must agree
// with it for the capture to be encoded.
void fillColumn(VArray& channel, int rows, float value) {
  channel.Clear(true);
  channel.SetSize(static_cast<uint32_t>(rows), 1);
  VArrayBufferLock lock(channel);
  for (int r = 0; r < rows; ++r) lock.at(static_cast<uint32_t>(r), 0) = value;
}

}  // namespace

void fillSensorData(const SimulatedSwipe& swipe, SensorData* sd) {
  const int n = swipe.lines;
  const uint32_t rows = static_cast<uint32_t>(n);

  Image& image = sd->ImageData();
  image.Clear(true);
  image.setReversed(false);
  image.SetSize(rows, kImageColumns);
  // With no lines the channel keeps its width but has zero rows, and no buffer is locked or
  // copied.
  if (n > 0) {
    VArrayBufferLock lock(image);
    // The byte count comes from the source vector, not from the container, so the vector must hold
    // exactly rows * kImageColumns floats.
    std::memcpy(lock.data(), swipe.image.data(), swipe.image.size() * sizeof(float));
  }
  RateData& rate = sd->RateDataChannel();
  rate.Clear(true);
  rate.SetSize(rows, kRateChannels);
  if (n > 0) {
    VArrayBufferLock lock(rate);
    std::memcpy(lock.data(), swipe.rate.data(), swipe.rate.size() * sizeof(float));
  }
  S0S1& s0s1 = sd->S0S1Data();
  s0s1.Clear(true);
  s0s1.SetSize(rows, 2);
  if (n > 0) {
    VArrayBufferLock lock(s0s1);
    for (uint32_t r = 0; r < rows; ++r) {
      lock.at(r, 0) = swipe.s0[r];
      lock.at(r, 1) = swipe.s1[r];
    }
  }
  TimeStamps& stamps = sd->TimeStampData();
  stamps.Clear(true);
  stamps.SetSize(rows, 1);
  if (n > 0) {
    VArrayBufferLock lock(stamps);
    std::memcpy(lock.data(), swipe.stamps.data(), swipe.stamps.size() * sizeof(float));
  }
  // Gains are raw bytes, kept below 128 so the line rebuild does not clamp them.
  fillColumn(sd->ImageGainData(), n, kImageGainByte);
  fillColumn(sd->RateGainData(), n, kRateGainByte);
  fillColumn(sd->AdcOffsetData(), n, kAdcOffsetReading);
  AntiSpoof& spoof = sd->AntiSpoofData();
  spoof.Clear(true);
  spoof.SetSize(rows, 5);
  if (n > 0) {
    VArrayBufferLock lock(spoof);
    for (uint32_t i = 0; i < lock.size(); ++i) lock.data()[i] = kAntiSpoofReading;
  }

  // No special anti-spoof lines, in the parser's shape for none.
  sd->AntiSpoofAltData().Clear(true);
  sd->AntiSpoofAltData().SetSize(0, kSensorLineBytes);

  sd->SetFlexTapeID(swipe.flexTapeID);
  sd->SetFlexVersion(0);
  // The parameters the sensor's parser copies into every capture: the simulated sensor's
  // block, with the time-stamp tick of 500.
  const SensorGeometry geometry = kx7Geometry(swipe.flexTapeID);
  // Parameters the geometry leaves unset are copied as 0; its valid flags are not carried over.
  for (uint32_t i = 0; i < kSensorParameterCount; ++i) sd->SetParameter(i, geometry.parameters[i]);
  sd->SensorName() = geometry.name;
  sd->SensorConfig() = "";
  sd->SensorVersion() = "1";
  sd->SetStatus(0);
  sd->ClearQualityFlags();
}

}  // namespace zel::sim
