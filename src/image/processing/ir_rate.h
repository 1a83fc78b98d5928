// SPDX-License-Identifier: LGPL-2.1-or-later
// IR_Rate: the swipe component that rebuilds a fingerprint from the 292-byte lines of a sensor
// with a row of 26 rate channels beside its 240-column image line.
//
// The component is driven through a table of six operations (create, add data, destroy,
// process, release table, take result); IR_Rate wraps one context and that table. The
// individual steps are exposed in ir_rate_steps.h so they can be exercised one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zel {

namespace ir_rate {

constexpr int kLineBytes = 292;
constexpr int kMaxLines = 4000;
constexpr int kImageOffset = 6;
constexpr int kImageColumns = 240;
constexpr int kRateOffset = 246;
constexpr int kRateChannels = 26;
constexpr int kChannelEntries = 27;       // index 0 is the origin
constexpr int kRowUnits = 50;             // position units per output row
constexpr int kMaxResultRows = 900;       // the result block holds 900 rows of 240
constexpr int kMaxResultBytes = kMaxResultRows * kImageColumns;

// Option bits of the flags word.
enum Option : uint32_t {
  kOptGetRateLine = 0x0001,
  kOptSimpleRate = 0x0002,
  kOptBeltlineRate = 0x0004,
  kOptMedianFilter = 0x0008,
  kOptFindFingertip = 0x0010,
  kOptExtrapolateFingertip = 0x0020,
  kOptGetPosInfo = 0x0040,
  kOptStableStep = 0x0080,
  kOptStableStep2 = 0x0100,
  kOptAveragePosInfo = 0x0200,
  kOptResample = 0x0400,
  kOptImageMapping = 0x0800,
  kOptVerifySwipeQuality = 0x1000,
  kOptChannelEqualization = 0x2000,
};
constexpr uint32_t kDefaultOptions = 0x351C;

struct OptionText {
  uint32_t bit;
  const char* text;
  bool defaultOn;
};
extern const char kOptionTableHeading[];  // " IR - Rate Sensors"
extern const std::array<OptionText, 14> kOptionTexts;

// Result flags of a reconstruction.
enum ResultFlag : uint32_t {
  kResultFast = 0x2,
  kResultTipOrRows = 0x4,
  kResultSlow = 0x10,
  kResultBorder = 0x1000,
  kResultSuddenDrop = 0x2000,
  kResultReject = 0x80000000u,
};

// Status codes of the six operations.
enum Status : int32_t {
  kStatusOk = 0,
  kStatusNoMemory = 2,
  kStatusEmptyImage = 7,
  kStatusNoContext = 17,
  kStatusDone = 201,
};

using PositionTable = std::array<uint16_t, kChannelEntries>;
// FlexTapeID 6 has its own table; every other ID uses the FlexTapeID 4 table.
const PositionTable& positionTable(uint32_t flexTapeID);
// Positions are computed only for these constructions.
inline bool hasPositions(uint32_t flexTapeID) { return flexTapeID == 4 || flexTapeID == 6; }

// The result block: owned by the context until taken.
struct Result {
  int32_t rows = 0;
  int32_t columns = kImageColumns;
  int32_t size = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> image;  // rows x columns, 0 = black; capacity kMaxResultBytes
};

struct Context;  // opaque swipe context

// The component's operation table.
struct Operations {
  int32_t (*create)(Context** out, uint32_t flags, uint32_t flexTapeID);
  int32_t (*addData)(Context* context, const uint8_t* bytes, size_t length, bool final);
  int32_t (*destroy)(Context* context);
  int32_t (*process)(Context* context, int32_t pass);
  int32_t (*releaseTable)(const Operations* table);
  int32_t (*takeResult)(Context* context, std::unique_ptr<Result>* out);
};

// Fills the table once; the same table is returned on every call.
const Operations& operations();

}  // namespace ir_rate

// Owns one swipe context and the operation table.
class IR_Rate {
 public:
  struct Configuration {
    uint32_t flags = ir_rate::kDefaultOptions;
    uint32_t flexTapeID = 4;
  };
  struct Output {
    int32_t rows = 0;
    int32_t columns = 0;
    uint32_t flags = 0;
  };

  IR_Rate();
  ~IR_Rate();
  IR_Rate(const IR_Rate&) = delete;
  IR_Rate& operator=(const IR_Rate&) = delete;

  // Destroys a context left from an earlier swipe and creates a fresh one. Status as create.
  int32_t StartNewSwipe(const Configuration& configuration);
  // Appends whole or partial lines (final false).
  int32_t AddLines(const uint8_t* bytes, size_t length);
  // Announces the last data and processes until the component reports a result.
  int32_t Finish();
  // Copies at most maxRows rows of the image into buffer (capacity maxRows x columns bytes) and
  // releases the result block. Returns the rows, columns and result flags.
  Output TakeResult(uint8_t* buffer, int32_t maxRows);

 private:
  const ir_rate::Operations& m_ops;
  ir_rate::Context* m_context = nullptr;
};

}  // namespace zel
