// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/image_processing_engine.h"

#include <cstring>
#include <exception>

#include "image/processing/ir_rate_image_processor.h"
#include "image/processing/legacy_image_processors.h"
#include "image/processing/ravolte_image_processor.h"
#include "image/sensor_data.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// The names in the order of the IDs -1 ... 3, one block of NUL-terminated texts; the empty
// text ends the block and names every ID from 4 on.
constexpr char kProcessorNames[] =
    "None\0kx7_RateCorrect\0kx7_GainAndOffset\0KelvarinImageEnhancing\0Ravolte\0";

}  // namespace

ImageProcessingEngine::ImageProcessingEngine() {
  // Each processor must sit at the index equal to its own ID, which GetProcessor asserts.
  m_processors[kRateCorrectProcessorID] = std::make_unique<kx7_RateCorrect_ImageProcessor>();
  m_processors[kGainAndOffsetProcessorID] = std::make_unique<kx7_GainAndOffset_ImageProcessor>();
  m_processors[kImageEnhancingProcessorID] = std::make_unique<KelvarinImageEnhancingImageProcessor>();
  m_processors[kRavolteProcessorID] = std::make_unique<Ravolte_ImageProcessor>();
  m_processors[kIRRateProcessorID] = std::make_unique<IR_Rate_ImageProcessor>();
}

ImageProcessingEngine::~ImageProcessingEngine() = default;

// The engine keeps ownership: the pointer goes stale once InstallProcessor refills that slot.
ImageProcessor* ImageProcessingEngine::GetProcessor(int32_t type) {
  ZELASSERT(type >= FirstImageProcessorID);
  if (type < 0 || type > NUMIMAGEPROCESSORS - 1) {
    if (VTrace::isEnabled()) traceAssertFailed("type < NUMIMAGEPROCESSORS", __FILE__, __LINE__);
    type = 0;
  }
  ImageProcessor* p = m_processors[static_cast<size_t>(type)].get();
  ZELASSERT(NULL != p);
  if (p != nullptr) ZELASSERT((p->GetType() == type));
  return p;
}

const char* ImageProcessingEngine::GetProcessorName(int32_t type) {
  const char* name = kProcessorNames;
  // Skips one text per ID from -1 up to type. For type 1 it passes "None" and "kx7_RateCorrect"
  // and stops at "kx7_GainAndOffset". The test for an empty text keeps large IDs from running past
  // the block.
  for (int32_t step = -1; step < type && *name != '\0'; ++step) name += std::strlen(name) + 1;
  return name;
}

void ImageProcessingEngine::ResetApplied(SensorData& sd, int32_t level) {
  sd.ResetProcessorsApplied(level);
}

// A null processor or one with an ID outside the slots is dropped. The lock waits for a running
// capture, so its processor is not destroyed under it; for the same reason a processor must not
// call this from Process, as the mutex is not recursive.
void ImageProcessingEngine::InstallProcessor(std::unique_ptr<ImageProcessor> processor) {
  if (!processor) return;
  const int32_t type = processor->GetType();
  if (type < 0 || type >= NUMIMAGEPROCESSORS) return;
  std::lock_guard<std::mutex> lock(m_runLock);
  m_processors[static_cast<size_t>(type)] = std::move(processor);
}

// Clears the flags and status of an earlier run, then lets the flex tape ID choose between the
// Ravolte and the IR rate processor; the other slots are not run from here.
int32_t ImageProcessingEngine::GetProcessedSensorData(SensorData& sd) {
  std::lock_guard<std::mutex> lock(m_runLock);
  int32_t result = -1;
  try {
    sd.ClearQualityFlags();
    sd.SetStatus(0);
    if (sd.GetFlexTapeID() == kRavolteFlexTapeID) {
      ImageProcessor* ravolte = m_processors[kRavolteProcessorID].get();
      if (ravolte != nullptr) {
        result = ravolte->Process(sd);
      } else {
        ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
                  "ImageProcessingEngine::GetProcessedSensorData: no processor for FlexTapeID %u",
                  static_cast<unsigned>(sd.GetFlexTapeID()));
        sd.SetStatus(1);
        result = -1;
      }
    } else if (sd.GetStatus() != 1) {
      result = m_processors[kIRRateProcessorID]->Process(sd);
    } else {
      result = -1;
    }
    // Runs after either branch, so a status of 1 set by the processor itself also gets the
    // rejected flag.
    if (sd.GetStatus() == 1) sd.AddQualityFlags(kQualityRejected);
  } catch (...) {
    // No exception from a processor reaches the caller; it becomes a result of -1.
    ZEL_TRACE(VTRACE_IMAGEPROCESSING, false,
              "ImageProcessingEngine::GetProcessedSensorData caught exception");
    result = -1;
  }
  return result;
}

ImageProcessingEngine& theImageProcessingEngine() {
  // Built on the first call; C++ makes this initialisation safe when several threads arrive at
  // once.
  static ImageProcessingEngine engine;
  return engine;
}

}  // namespace zel
