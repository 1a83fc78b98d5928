// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/idle_line_source.h"

#include <algorithm>
#include <cmath>

#include "image/sensor_data.h"

namespace zel::sim {

namespace {

// Synthesises the output of a sensor with nothing on it: fixed resting levels plus Gaussian noise,
// rounded and clamped to the range of a signed byte. fill writes the lines into a capture, and
// append runs fill on a temporary capture and passes that to encodeCapture. The random generator
// and the line counter live in the object, so each call carries on where the last one stopped.
float reading(double v) { return static_cast<float>(std::clamp(std::round(v), -128.0, 127.0)); }

void column(VArray& a, uint32_t rows, float value) {
  a.Clear(true);
  a.SetSize(rows, 1);
  VArrayBufferLock lock(a);
  for (uint32_t r = 0; r < rows; ++r) lock.at(r, 0) = value;
}

}  // namespace

IdleLineSource::IdleLineSource(const SensorGeometry& geometry, uint32_t seed, const RawEncodeOptions& options)
    : m_geometry(geometry),
      m_options(options),
      m_spreads(sensorSpreads(seed)),
      m_rng(seed * 69069u + 12345u),
      m_stampBase((seed * 9973u) & 0xFFFF) {
  // Rate channels are numbered from 1 here, so entry 0 stays unused and fill stores channel c in
  // column c - 1.
  for (int c = 1; c <= kRateChannels; ++c) m_noSkin[c] = noSkinRateReading(m_spreads, geometry.flexTapeID, c);
}

uint16_t IdleLineSource::nextStamp() const {
  return static_cast<uint16_t>((m_stampBase + static_cast<uint32_t>(std::lround(m_line * 31.25))) & 0xFFFF);
}

// The count must restart with the base, or the next line would carry raw plus the ticks already
// elapsed.
void IdleLineSource::setNextStamp(uint16_t raw) {
  m_stampBase = raw;
  m_line = 0;
}

void IdleLineSource::fill(uint32_t lines, SensorData* sd) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  Image& image = sd->ImageData();
  image.Clear(true);
  image.setReversed(m_geometry.at(param::kImageMirrored) != 0);
  image.SetSize(lines, kImageColumns);
  RateData& rate = sd->RateDataChannel();
  rate.Clear(true);
  rate.SetSize(lines, kRateChannels);
  S0S1& cal = sd->S0S1Data();
  cal.Clear(true);
  cal.SetSize(lines, 2);
  TimeStamps& stamps = sd->TimeStampData();
  stamps.Clear(true);
  stamps.SetSize(lines, 1);
  if (lines > 0) {
    VArrayBufferLock im(image), ra(rate), ca(cal), st(stamps);
    for (uint32_t t = 0; t < lines; ++t) {
      for (int c = 1; c <= kRateChannels; ++c) ra.at(t, c - 1) = reading(m_noSkin[c] + 1.5 * gauss(m_rng));
      for (int j = 0; j < kImageColumns; ++j)
        im.at(t, j) = reading(kImageNoSkinReading + m_spreads.b[j] + 2.0 * gauss(m_rng));
      ca.at(t, 0) = reading(kS0Reading + gauss(m_rng));
      ca.at(t, 1) = reading(kS1Reading + gauss(m_rng));
      st.at(t, 0) = static_cast<float>(nextStamp() * 16u);
      ++m_line;
    }
  }
  column(sd->ImageGainData(), lines, kImageGainByte);
  column(sd->RateGainData(), lines, kRateGainByte);
  column(sd->AdcOffsetData(), lines, kAdcOffsetReading);
  AntiSpoof& spoof = sd->AntiSpoofData();
  spoof.Clear(true);
  spoof.SetSize(lines, kAntiSpoofReadings);
  if (lines > 0) {
    VArrayBufferLock lock(spoof);
    std::fill(lock.data(), lock.data() + lock.size(), kAntiSpoofReading);
  }
  sd->AntiSpoofAltData().Clear(true);
  sd->AntiSpoofAltData().SetSize(0, kSensorLineBytes);
  sd->SetFlexTapeID(m_geometry.flexTapeID);
  for (uint32_t i = 0; i < kSensorParameterCount; ++i) sd->SetParameter(i, m_geometry.parameters[i]);
  sd->SensorName() = m_geometry.name;
}

// The geometry is tested before fill runs, so a refusal here uses up neither noise nor time
// stamps.
bool IdleLineSource::append(uint32_t lines, std::vector<uint8_t>* out) {
  if (m_geometry.imageColumns() != kImageColumns || m_geometry.rateColumns() != kRateChannels) return false;
  SensorData sd;
  fill(lines, &sd);
  return encodeCapture(sd, m_geometry, m_options, out);
}

}  // namespace zel::sim
