// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/image_processor.h"

#include "image/sensor_data.h"

namespace zel {

// Passes the applied test and mark on to the capture under this processor's ID, keeping no state
// here.
bool ImageProcessor::IsApplied(const SensorData& sd) const { return sd.IsProcessorApplied(m_type); }

void ImageProcessor::MarkApplied(SensorData& sd) const { sd.MarkProcessorApplied(m_type); }

}  // namespace zel
