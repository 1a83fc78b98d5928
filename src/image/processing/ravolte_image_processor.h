// SPDX-License-Identifier: LGPL-2.1-or-later
// Ravolte_ImageProcessor: processes captures of the flex construction (FlexTapeID 8). It
// rebuilds the sensor's lines, runs the anti-spoof test, finds the finger band, unfolds the
// segments, has the reconstruction core rebuild the swipe and writes the image back.
#pragma once

#include <cstdint>
#include <memory>

#include "image/processing/image_processor.h"
#include "image/processing/ravolte_core.h"

namespace zel {

class SensorData;

class Ravolte_ImageProcessor : public ImageProcessor {
 public:
  // Without a core the integer reconstruction core is used.
  explicit Ravolte_ImageProcessor(std::unique_ptr<ravolte::ReconstructionCore> core = nullptr);
  ~Ravolte_ImageProcessor() override;

  int32_t Process(SensorData& sd) override;

  // The security level the anti-spoof test judges at; level 1 until a source is set.
  using SecurityLevelSource = uint32_t (*)();
  static void SetSecurityLevelSource(SecurityLevelSource source);

  static constexpr uint32_t kMinimumRows = 51;
  static constexpr uint32_t kShortFingerRange = 100;

 private:
  std::unique_ptr<ravolte::ReconstructionCore> m_core;
};

}  // namespace zel
