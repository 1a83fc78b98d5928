// SPDX-License-Identifier: LGPL-2.1-or-later
#include "image/processing/ir_rate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/processing/ir_rate_steps.h"

namespace zel {

namespace ir_rate {

// Turns the raw line stream of one swipe into a grey image. IR_Rate drives a table of operations
// on a Context: StartNewSwipe creates it, AddLines copies bytes into a fixed store, Finish marks
// the data final and runs the processing, and TakeResult moves the image out. Processing first
// finds an edge value for each stored line; reconstruct then derives crossings and line positions
// from these, resamples the lines into rows and judges the outcome. The calls have to come in that
// order, and a new swipe discards the old Context.
const char kOptionTableHeading[] = " IR - Rate Sensors";

const std::array<OptionText, 14> kOptionTexts = {{
    {kOptGetRateLine, "Use get_rate_line     (1 of 3)", false},
    {kOptSimpleRate, "Use Simple Rate       (2 of 3)", false},
    {kOptBeltlineRate, "Use Beltline Rate     (3 of 3)", true},
    {kOptMedianFilter, "Use Median Filter        (opt)", true},
    {kOptFindFingertip, "Find Fingertip           (opt)", true},
    {kOptExtrapolateFingertip, "Extrapolate Fingertip    (opt)", false},
    {kOptGetPosInfo, "Use GetPosInfo        (1 of 3)", false},
    {kOptStableStep, "Use Stable Step       (2 of 3)", false},
    {kOptStableStep2, "Use Stable Step 2     (3 of 3)", true},
    {kOptAveragePosInfo, "Use AveragePosInfo       (opt)", false},
    {kOptResample, "Use Resample          (1 of 2)", true},
    {kOptImageMapping, "Use ImageMapping      (2 of 2)", false},
    {kOptVerifySwipeQuality, "Verify Swipe Quality     (opt)", true},
    {kOptChannelEqualization, "Use Channel Equalization (opt)", true},
}};

namespace {

constexpr PositionTable kPositions6 = {0,     1506,  2191,  2886,  3592,  4112,  4638,
                                       5172,  5714,  6265,  6823,  7389,  7961,  8542,
                                       9131,  9727,  10333, 10945, 11566, 12192, 12827,
                                       13470, 14122, 14780, 15446, 16120, 16802};
constexpr PositionTable kPositions4 = {0,     1510,  2195,  2890,  3596,  4313,  5041,
                                       5779,  6528,  7287,  8057,  8838,  9629,  10431,
                                       11243, 12066, 12900, 13745, 14600, 15464, 16341,
                                       17228, 18126, 19034, 19953, 20882, 21822};

}  // namespace

const PositionTable& positionTable(uint32_t flexTapeID) {
  // IDs other than 6 all get the second table; reconstruct asks hasPositions first, so not every
  // ID comes here.
  return flexTapeID == 6 ? kPositions6 : kPositions4;
}

constexpr size_t kStoreBytes = static_cast<size_t>(kMaxLines) * kLineBytes;

// The state of one swipe, from create to destroy. The first linesAnalysed lines of the store have
// an entry in edge; lineCount is the number of whole lines still waiting behind them.
struct Context {
  uint32_t flags = 0;
  uint32_t flexTapeID = 0;
  // kMaxLines x kLineBytes, left uninitialised: only the bytes stored are ever read.
  std::unique_ptr<uint8_t[]> lineStore;
  uint32_t bytesStored = 0;
  bool final = false;
  uint16_t lineCount = 0;
  uint16_t linesAnalysed = 0;
  std::vector<uint8_t> edge;       // kMaxLines, 0 beyond the last line
  uint16_t crossing[kChannelEntries] = {};
  std::vector<uint16_t> position;  // kMaxLines + 1 (one past the last line reads 0)
  std::unique_ptr<Result> result;
  bool done = false;
  int32_t doneStatus = kStatusDone;
};

namespace {

// *out stays null until everything is allocated, so running out of memory leaves no half-built
// Context behind.
int32_t opCreate(Context** out, uint32_t flags, uint32_t flexTapeID) {
  if (out == nullptr) return kStatusNoContext;
  *out = nullptr;
  try {
    auto context = std::make_unique<Context>();
    context->flags = flags;
    context->flexTapeID = flexTapeID;
    context->lineStore.reset(new uint8_t[kStoreBytes]);
    context->edge.assign(kMaxLines, 0);
    context->position.assign(kMaxLines + 1, 0);
    context->result = std::make_unique<Result>();
    // Reserving the full size here means that the resize in reconstruct needs no further
    // allocation.
    context->result->image.reserve(kMaxResultBytes);
    *out = context.release();
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
}

// Bytes are appended without regard to line ends, so a line may be split over several calls.
// Finish passes null and 0 with final set, which only raises the flag.
int32_t opAddData(Context* context, const uint8_t* bytes, size_t length, bool final) {
  if (context == nullptr) return kStatusNoContext;
  const size_t capacity = kStoreBytes;
  if (bytes != nullptr && length > 0 && context->bytesStored < capacity) {
    // Lines beyond the store are dropped: at most kMaxLines are kept.
    const size_t take = std::min(length, capacity - context->bytesStored);
    std::memcpy(context->lineStore.get() + context->bytesStored, bytes, take);
    context->bytesStored += static_cast<uint32_t>(take);
  }
  // The division counts whole lines only: with two and a half lines stored and one analysed, one
  // is waiting and the half stays out until its rest arrives.
  context->lineCount =
      static_cast<uint16_t>(context->bytesStored / kLineBytes - context->linesAnalysed);
  if (final) context->final = true;
  return kStatusOk;
}

int32_t opDestroy(Context* context) {
  delete context;
  return kStatusOk;
}

// Continues after the last line analysed, so repeated calls look at each line once.
void analyseNewLines(Context& cx) {
  const int stored = static_cast<int>(cx.bytesStored / kLineBytes);
  while (cx.linesAnalysed < stored) {
    const uint8_t* line = cx.lineStore.get() + static_cast<size_t>(cx.linesAnalysed) * kLineBytes;
    // linesAnalysed stays at this line, so later calls stop here too and nothing behind it enters
    // the image.
    if (line[0] != 1) break;  // the line stream ends here
    cx.edge[cx.linesAnalysed] = edgeOfLine(line + kRateOffset);
    ++cx.linesAnalysed;
  }
  cx.lineCount = static_cast<uint16_t>(stored - cx.linesAnalysed);
}

int32_t reconstruct(Context& cx) {
  Result& result = *cx.result;
  result.rows = 0;
  result.columns = kImageColumns;
  result.flags = 0;
  result.image.clear();

  // The final steps work on the lines analysed.
  const int n = cx.linesAnalysed;
  const uint8_t* lines = cx.lineStore.get();
  // Has to come before findCrossings, which reads the same edge array. The scratch buffer gets at
  // least one byte even when no line was analysed.
  if (cx.flags & kOptMedianFilter) {
    std::vector<uint8_t> scratch(static_cast<size_t>(std::max(n, 1)));
    medianFilter(cx.edge.data(), n, scratch.data());
  }
  findCrossings(cx.edge.data(), n, cx.crossing);
  repairCrossings(cx.crossing, n);

  const int fingertip = (cx.flags & kOptFindFingertip) ? findFingertip(lines, n, cx.crossing) : 0;

  int firstCh = 0;
  int lastCh = 0;
  // The last tracked channel must lie at least 8 above the first: channels 3 to 11 pass, 3 to 10
  // are rejected. The result is then marked and left without rows.
  if (!trackedChannels(cx.crossing, &firstCh, &lastCh) || lastCh - firstCh < 8) {
    result.flags = kResultReject | kResultSuddenDrop;
    result.rows = 0;
    result.columns = 0;
    result.size = 0;
    return kStatusEmptyImage;
  }

  uint16_t* P = cx.position.data();
  // For an ID without a table the positions keep the zeros from opCreate.
  if (hasPositions(cx.flexTapeID))
    linePositions(cx.crossing, n, firstCh, lastCh, fingertip, positionTable(cx.flexTapeID), P);

  int rows = 0;
  // resample writes into a buffer of full size, which is cut to the rows produced further down.
  // Without this option rows stays 0 and the outcome is kStatusEmptyImage.
  if (cx.flags & kOptResample) {
    result.image.resize(kMaxResultBytes);
    rows = resample(lines, n, P, cx.crossing, firstCh, lastCh, fingertip, result.image.data(),
                    kMaxResultRows);
  }
  result.rows = rows;
  result.columns = kImageColumns;
  result.size = rows * kImageColumns;
  result.image.resize(static_cast<size_t>(result.size));
  if (result.rows <= 0 || result.columns <= 0 || result.size <= 0) return kStatusEmptyImage;

  // Judges the image before equaliseChannels changes its pixels. The flags are added to the result
  // but do not alter the returned status.
  if (cx.flags & kOptVerifySwipeQuality) {
    const QualityOutcome q =
        verifySwipeQuality(result.image.data(), rows, kImageColumns, cx.crossing, P, fingertip);
    result.flags |= q.flags;
  }
  if (cx.flags & kOptChannelEqualization) equaliseChannels(result.image.data(), rows, kImageColumns);
  return kStatusDone;
}

int32_t opProcess(Context* context, int32_t /*pass*/) {
  if (context == nullptr) return kStatusNoContext;
  Context& cx = *context;
  // reconstruct changes the edge values in place, so it runs once; later calls repeat its status.
  if (cx.done) return cx.doneStatus;
  analyseNewLines(cx);
  // Until the data is final, just the line analysis advances.
  if (!cx.final) return kStatusOk;
  if (!cx.result) cx.result = std::make_unique<Result>();
  cx.doneStatus = reconstruct(cx);
  cx.done = true;
  return cx.doneStatus;
}

// The table is a static object, so there is nothing to free.
int32_t opReleaseTable(const Operations* /*table*/) { return kStatusOk; }

// Moves the result out: a second call still returns kStatusOk but hands over null, which
// TakeResult checks for.
int32_t opTakeResult(Context* context, std::unique_ptr<Result>* out) {
  if (context == nullptr || out == nullptr) return kStatusNoContext;
  *out = std::move(context->result);
  return kStatusOk;
}

}  // namespace

const Operations& operations() {
  static const Operations table = {opCreate,  opAddData,      opDestroy,
                                   opProcess, opReleaseTable, opTakeResult};
  return table;
}

}  // namespace ir_rate

IR_Rate::IR_Rate() : m_ops(ir_rate::operations()) {}

IR_Rate::~IR_Rate() {
  // The Context must go first, while the table that knows how to destroy it is still in use.
  if (m_context != nullptr) m_ops.destroy(m_context);
  m_ops.releaseTable(&m_ops);
}

// If creation fails, m_context is null and the following calls report kStatusNoContext.
int32_t IR_Rate::StartNewSwipe(const Configuration& configuration) {
  if (m_context != nullptr) {
    m_ops.destroy(m_context);
    m_context = nullptr;
  }
  return m_ops.create(&m_context, configuration.flags, configuration.flexTapeID);
}

// Only stores the bytes; their analysis waits for Finish.
int32_t IR_Rate::AddLines(const uint8_t* bytes, size_t length) {
  return m_ops.addData(m_context, bytes, length, false);
}

int32_t IR_Rate::Finish() {
  int32_t status = m_ops.addData(m_context, nullptr, 0, true);
  if (status != ir_rate::kStatusOk) return status;
  // kStatusOk means that processing has not finished. As the data is final by now, opProcess
  // returns the status of reconstruct.
  do {
    status = m_ops.process(m_context, 0);
  } while (status == ir_rate::kStatusOk);
  return status;
}

// The buffer must have room for maxRows full rows. The result is used up by this call, even with a
// null buffer, which yields the row count and flags alone.
IR_Rate::Output IR_Rate::TakeResult(uint8_t* buffer, int32_t maxRows) {
  Output output;
  std::unique_ptr<ir_rate::Result> result;
  if (m_ops.takeResult(m_context, &result) != ir_rate::kStatusOk || !result) return output;
  output.columns = result->columns;
  output.flags = result->flags;
  const int32_t available = result->columns > 0 ? result->size / result->columns : 0;
  // Limits the rows to those the image holds and the caller accepts: 10 rows with maxRows 6 give
  // 6. A negative maxRows counts as 0, since std::clamp needs an upper bound not below the lower
  // one.
  output.rows = std::clamp(std::min(result->rows, available), 0, std::max(maxRows, 0));
  if (buffer != nullptr && output.rows > 0)
    std::memcpy(buffer, result->image.data(),
                static_cast<size_t>(output.rows) * static_cast<size_t>(result->columns));
  return output;
}

}  // namespace zel
