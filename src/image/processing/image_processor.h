// SPDX-License-Identifier: LGPL-2.1-or-later
// ImageProcessor: the base of every image processor the engine holds.
#pragma once

#include <cstdint>

namespace zel {

class SensorData;

// Processor IDs.
constexpr int32_t kNoImageProcessorID = -1;
constexpr int32_t FirstImageProcessorID = 0;
constexpr int32_t kRateCorrectProcessorID = 0;
constexpr int32_t kGainAndOffsetProcessorID = 1;
constexpr int32_t kImageEnhancingProcessorID = 2;
constexpr int32_t kRavolteProcessorID = 3;
constexpr int32_t kIRRateProcessorID = 4;
constexpr int32_t NUMIMAGEPROCESSORS = 5;

class ImageProcessor {
 public:
  explicit ImageProcessor(int32_t type) : m_type(type) {}
  virtual ~ImageProcessor() = default;
  ImageProcessor(const ImageProcessor&) = delete;
  ImageProcessor& operator=(const ImageProcessor&) = delete;

  // Rebuilds the capture in place: 0 when an image was produced and accepted, -1 otherwise.
  virtual int32_t Process(SensorData& sd) = 0;

  int32_t GetType() const { return m_type; }

  // The applied mark lives in the capture, not here: the one engine serves every capture in
  // flight, and a mark held by the processor would let one capture's reset re-arm (or its run
  // refuse) another's.
  bool IsApplied(const SensorData& sd) const;
  void MarkApplied(SensorData& sd) const;

 private:
  int32_t m_type;
};

}  // namespace zel
