// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ravolte_image_processor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "image/gray_scale_image.h"
#include "image/processing/ravolte_anti_spoof.h"
#include "image/processing/ravolte_integer_core.h"
#include "image/processing/ravolte_steps.h"
#include "image/sensor_data.h"
#include "utility/library_settings.h"
#include "utility/vtrace.h"

namespace zel {

namespace {

// Takes a capture from sensor data to finished image. Process rebuilds the sensor lines, runs the
// anti-spoof test if its inputs are present and hands both results to buildImage, which finds the
// finger band, direction and times, unfolds the rows and calls the core. Flags travel along: the
// spoof result is the starting word, the core's word is merged in, and qualityFlagsOf turns the
// outcome into quality bits and a rejection. The security level source is shared by all processors
// and held in an atomic, so it can be replaced while a capture is being processed.
std::atomic<Ravolte_ImageProcessor::SecurityLevelSource> gSecurityLevelSource{nullptr};

uint32_t currentSecurityLevel() {
  // Loaded once, so the null check and the call use the same pointer.
  const auto source = gSecurityLevelSource.load();
  return source != nullptr ? source() : 1;
}

// Falls back to the setting's default both when make yields nothing and when something is thrown,
// so an unreadable setting does not stop the capture.
uint32_t readSetting(const settings::NumberSetting& which) {
  try {
    auto setting = settings::make(which);
    return setting ? setting->getValue() : which.defaultValue;
  } catch (...) {
    return which.defaultValue;
  }
}

struct BuildInput {
  uint32_t flexVersion = 0;
  uint32_t direction = 0;
  int32_t spoofLastRow = 0;
  int32_t spoofFirstRow = 0;
  bool spoofCrop = true;
  uint32_t initialFlags = 0;
};

// The image build on the rebuilt lines: the result flags and the copied-out image.
ravolte::Built buildImage(const std::vector<uint8_t>& lines, const BuildInput& in, ravolte::ReconstructionCore& core,
                          uint32_t* flags) {
  using namespace ravolte;
  *flags = in.initialFlags;
  // Returned by the early exits below while flags still holds the initial flags; Process answers
  // an image without bytes with status 1.
  Built empty;
  const uint32_t rows = static_cast<uint32_t>(lines.size() / kLineBytes);
  if (rows < 50) return empty;
  const Geometry& g = geometryFor(in.flexVersion);
  // Both windows are as wide as the part of the line that w0 leaves over; the first starts at
  // gap0, the second at w0. detectDirection later compares where the finger ends in each.
  const uint32_t band = kImageColumns - static_cast<uint32_t>(g.w0);
  const uint32_t gap0 = static_cast<uint32_t>(std::max(0, g.gap0()));
  FingerRows a = findFingerRows(lines.data(), rows, kLineBytes, gap0, std::min(gap0 + band, kImageColumns));
  FingerRows b = findFingerRows(lines.data(), rows, kLineBytes, static_cast<uint32_t>(g.w0),
                                std::min(static_cast<uint32_t>(g.w0) + band, kImageColumns));
  if (!a.found || !b.found) return empty;
  const int32_t dark = darkness(lines.data(), rows, in.direction);
  const uint32_t direction = detectDirection(lines.data(), rows, in.direction, a, b);

  // The test's last row can only shorten the band, while its first row is taken over as it is.
  // Equal rows, such as 0 and 0, leave the band alone. The clamps below then bring both ends
  // inside the lines, which the indexing in assembleRows relies on.
  if (in.spoofCrop && in.spoofLastRow > in.spoofFirstRow) {
    if (in.spoofLastRow < a.end) a.end = in.spoofLastRow;
    a.start = in.spoofFirstRow;
  }
  a.start = std::clamp<int32_t>(a.start, 0, static_cast<int32_t>(rows) - 1);
  a.end = std::clamp<int32_t>(a.end, 0, static_cast<int32_t>(rows) - 1);
  const RowTimes times = rowTimes(lines.data(), rows, direction, a.start, a.end);
  trimAtGap(times.gapLine, &a.end, &a.start);
  trimAtGap(times.gapLine, &b.end, &b.start);

  const std::vector<uint8_t> assembled = assembleRows(lines.data(), a.start, a.end, direction);
  const uint32_t count = static_cast<uint32_t>(assembled.size() / kImageColumns);
  std::vector<uint8_t> unfolded(static_cast<size_t>(count) * kUnfoldedColumns);
  for (uint32_t r = 0; r < count; ++r)
    unfoldRow(assembled.data() + static_cast<size_t>(r) * kImageColumns, g, unfolded.data() + static_cast<size_t>(r) * kUnfoldedColumns);

  // The times of the assembled rows in their processing order: with direction 0 the rows
  // run from band A's last line back, as the times do.
  const uint32_t lo = static_cast<uint32_t>(std::min(a.start, a.end));
  const uint32_t hi = static_cast<uint32_t>(std::max(a.start, a.end));
  const uint32_t firstTime = direction == 0 ? rows - 1 - hi : lo;
  // Holds exactly one time per assembled row, in a buffer the core may write to: removePauses
  // changes the times in place.
  std::vector<uint32_t> coreTimes(times.times.begin() + firstTime, times.times.begin() + firstTime + count);

  std::vector<uint8_t> canvas(static_cast<size_t>(kCanvasRows) * kCanvasColumns, 255);
  // Goes in as the canvas size and comes back as the size used. A capture rejected in line
  // selection reports 0 by 0, which copyOut turns into an empty image.
  uint32_t canvasColumns = kCanvasColumns;
  uint32_t canvasRows = kCanvasRows;
  CoreCall call;
  call.input = unfolded.data();
  call.columns = kUnfoldedColumns;
  call.rows = count;
  call.canvas = canvas.data();
  call.canvasColumns = &canvasColumns;
  call.canvasRows = &canvasRows;
  call.flexVersion = in.flexVersion;
  call.direction = direction;
  call.rowTimes = coreTimes.data();
  call.darkness = dark;
  call.initialFlags = in.initialFlags;
  const uint32_t word = core.Reconstruct(call);
  Built out = copyOut(canvas.data(), canvasRows, canvasColumns, direction);
  *flags = mergeCoreResult(*flags, word, direction);
  return out;
}

}  // namespace

Ravolte_ImageProcessor::Ravolte_ImageProcessor(std::unique_ptr<ravolte::ReconstructionCore> core)
    : ImageProcessor(kRavolteProcessorID), m_core(core ? std::move(core) : std::make_unique<ravolte::IntegerCore>()) {}

Ravolte_ImageProcessor::~Ravolte_ImageProcessor() = default;

void Ravolte_ImageProcessor::SetSecurityLevelSource(SecurityLevelSource source) { gSecurityLevelSource.store(source); }

// Returns -1 whenever the status is 1 at the end, even if an image was built and written back, as
// after a spoof finding.
int32_t Ravolte_ImageProcessor::Process(SensorData& sd) {
  Image& image = sd.ImageData();
  if (image.Rows() < kMinimumRows) {
    sd.SetStatus(1);
    return -1;
  }
  try {
    std::vector<uint8_t> lines;
    if (!ravolte::rebuildLines(sd, ravolte::kMaxLines, &lines)) {
      ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
                "Ravolte_ImageProcessor::Process: %u image columns, the flex line holds %u",
                static_cast<unsigned>(image.Cols()), static_cast<unsigned>(ravolte::kImageColumns));
      sd.SetStatus(1);
      MarkApplied(sd);
      return -1;
    }

    uint32_t spoofResult = 0;
    bool spoofCrop = true;
    if (sd.HasSpoofInputs()) {
      // With a value other than 1 the test still runs and its rows are still stored; just its
      // verdict is kept out of status and flags.
      const uint32_t applied = readSetting(settings::kAntiSpoofApplied);
      spoofCrop = readSetting(settings::kEnableSpoofCrop) == 1;
      std::vector<uint32_t> times;
      sd.GetRowTimes(times);
      const ravolte::AntiSpoofOutcome test = ravolte::runAntiSpoofTest(sd, times, currentSecurityLevel());
      if (applied == 1) {
        spoofResult = test.result;
        if (spoofResult != 0) {
          if ((spoofResult & ravolte::kSpoofSuspect) && sd.GetSwipeDirection() == 1)
            spoofResult = (spoofResult | 0x20000) & ~0x40000u;
          sd.SetStatus(1);
          sd.AddQualityFlags(spoofResult);
        } else if (test.lastRow - test.firstRow + 1 < static_cast<int32_t>(kShortFingerRange)) {
          // Reached with fewer than 100 finger rows: 10 to 108 is 99 rows and counts as short.
          sd.SetStatus(1);
          sd.AddQualityFlags(0x14000);
        }
      }
      // Stored whatever the verdict, then read back below as the crop rows. Without spoof inputs
      // the crop uses the rows the capture already carries.
      sd.SetSpoofLastRow(test.lastRow);
      sd.SetSpoofFirstRow(test.firstRow);
    }

    BuildInput in;
    in.flexVersion = sd.GetFlexVersion();
    in.direction = sd.GetSwipeDirection();
    in.spoofLastRow = sd.GetSpoofLastRow();
    in.spoofFirstRow = sd.GetSpoofFirstRow();
    in.spoofCrop = spoofCrop;
    in.initialFlags = spoofResult;
    uint32_t flags = 0;
    const ravolte::Built built = buildImage(lines, in, *m_core, &flags);

    bool reject = false;
    const uint32_t quality = ravolte::qualityFlagsOf(flags, sd.GetSwipeDirection(), &reject);
    // Everything that allocates comes before the image channel changes.
    std::unique_ptr<GrayScaleImage> gray;
    if (!built.image.empty())
      gray = std::make_unique<GrayScaleImage>(built.image.data(), built.rows, built.columns, false, false, 0);
    if (reject) sd.SetStatus(1);
    sd.AddQualityFlags(quality);
    image.Clear(true);
    if (!gray) {
      // No finger contrast, a band of no width or a canvas too big: there is no image, and
      // a capture without one is never handed on as produced.
      ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false, "Ravolte_ImageProcessor::Process: no image was built");
      sd.SetStatus(1);
    } else {
      image.FromGrayScaleImage(*gray);
      image.SetNumberRowsInImage(static_cast<uint32_t>(built.rows));
      image.SetMinFingerRow(0);
      image.SetMaxFingerRow(static_cast<uint32_t>(built.rows - 1));
    }
  } catch (const std::bad_alloc&) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_IMAGEPROCESSING, false,
              "Ravolte_ImageProcessor::Process: out of memory for the build buffers");
    // Drops whatever the image holds at this point. Control then goes on below, so the resolution
    // is set and the capture marked as applied here too.
    image.Clear(true);
    sd.SetStatus(1);
  }
  sd.SetDPI(500);
  sd.SetYAxisDPI(250);
  MarkApplied(sd);
  return sd.GetStatus() == 1 ? -1 : 0;
}

}  // namespace zel
