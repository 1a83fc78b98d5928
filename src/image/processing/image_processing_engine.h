// SPDX-License-Identifier: LGPL-2.1-or-later
// ImageProcessingEngine: selects the processor that fits a capture's sensor construction, runs
// it, and records the outcome in the capture's status and quality flags.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "image/processing/image_processor.h"

namespace zel {

class SensorData;

// Quality flag the engine sets when a capture is rejected (status 1).
constexpr uint32_t kQualityRejected = 0x80000000u;

class ImageProcessingEngine {
 public:
  ImageProcessingEngine();
  virtual ~ImageProcessingEngine();
  ImageProcessingEngine(const ImageProcessingEngine&) = delete;
  ImageProcessingEngine& operator=(const ImageProcessingEngine&) = delete;

  // The engine's processor of that ID; an ID outside 0 ... 4 is traced and mapped to 0.
  ImageProcessor* GetProcessor(int32_t type);

  // "None" for -1 and below, the processor names for 0 ... 3, "" for 4 and above.
  static const char* GetProcessorName(int32_t type);

  // Re-arms every processor whose ID is greater than level for this capture.
  void ResetApplied(SensorData& sd, int32_t level);

  // Runs the right processor on sd: 0 when an image was produced, -1 otherwise.
  // Runs are serialised: one capture is processed at a time.
  int32_t GetProcessedSensorData(SensorData& sd);

  // Puts a processor into the slot of its ID in place of the one there (tests give the flex
  // processor their own reconstruction core this way).
  void InstallProcessor(std::unique_ptr<ImageProcessor> processor);

 private:
  std::array<std::unique_ptr<ImageProcessor>, NUMIMAGEPROCESSORS> m_processors;
  std::mutex m_runLock;
};

// The process-wide engine.
ImageProcessingEngine& theImageProcessingEngine();

}  // namespace zel
