// SPDX-License-Identifier: LGPL-2.1-or-later
// Status messages and the versioned parameter blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/find_zelquarne_version.h"
#include "api/status_table.h"
#include "trace_capture.h"
#include "zelQUARNE_Sensor.h"

namespace zel {
namespace {

// Checks the text returned for status codes and the search through a chain of versioned blocks.
// message() fetches a code's text into a buffer far longer than the texts expected here and checks
// that the returned count equals the string length, so a lookup made through it tests both. The
// size tests call the export directly with tiny, zero and null buffers, and the block test walks
// small chains built on the stack.
std::string message(int32_t status) {
  char buffer[256];
  const int32_t n = zelStatusToString(status, buffer, sizeof buffer);
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buffer))) << status;
  return buffer;
}

TEST(StatusToString, EveryCodeHasItsMessage) {
  uint32_t count = 0;
  const StatusEntry* table = statusTable(&count);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(message(table[i].code), table[i].message) << table[i].code;

  // The loop above takes its expected text from the table itself, so a wrong table entry would
  // pass there; these literals catch it. 99 and 141 lie just outside the codes 100 and 140, and
  // must fall back to the unknown text.
  const struct {
    int32_t code;
    const char* text;
  } pinned[] = {
      {0, "The function succeeded"},
      {100, "The function succeeded"},
      {-5, "Signature verification has failed"},
      {129, "A communication error occurred - the reply sequence number didn't match the command sequence number"},
      {130, "Failed to acquire a mutex"},
      {131, "A bulk read received a read length less than 0"},
      {140, "zelFPService appears to have stopped."},
      {99, "Unknown error"},
      {141, "Unknown error"},
      {-6, "Unknown error"},
      {INT32_MIN, "Unknown error"},
  };
  for (const auto& p : pinned) EXPECT_EQ(message(p.code), p.text) << p.code;
  // The ids run against the codes here, 62 for 130 and 61 for 131, so an id cannot be had by
  // counting on from the code.
  EXPECT_EQ(statusEntry(130).stringId, 62u);
  EXPECT_EQ(statusEntry(131).stringId, 61u);
}

TEST(StatusToString, CopiesAtMostSizeMinusOneAndATerminator) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // Size 5 leaves room for four characters and the terminator; the return value counts the
  // characters only.
  EXPECT_EQ(zelStatusToString(100, buffer, 5), 4);
  EXPECT_STREQ(buffer, "The ");
  EXPECT_EQ(buffer[5], '#') << "nothing written past the size given";
  EXPECT_EQ(zelStatusToString(100, buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  buffer[0] = '#';
  test::TraceCapture trace;
  EXPECT_EQ(zelStatusToString(100, buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(zelStatusToString(100, nullptr, 64), 0);
  // The capture starts after the two successful calls, so the two lines counted belong to the zero
  // size and the null buffer.
  EXPECT_EQ(trace.count("zelStatusToString( 100, "), 2) << trace.all();
}

struct Block {
  uint32_t m_version;
  const Block* next;
  int payload;
};
// Block is passed where a ZelVersionedBlock chain is expected, so the link must sit at the same
// offset in both.
static_assert(offsetof(Block, next) == offsetof(ZelVersionedBlock, next));

TEST(FindZELQUARNEVersion, PicksTheFirstBlockOfTheVersion) {
  EXPECT_EQ(FindZELQUARNEVersion(nullptr, 1), nullptr);
  const Block zero{0, nullptr, 0}, two{2, nullptr, 0};
  EXPECT_EQ(FindZELQUARNEVersion(&zero, 1), nullptr);
  EXPECT_EQ(FindZELQUARNEVersion(&two, 2), nullptr) << "the first block must carry a known version";

  const Block tail{2, nullptr, 3};
  const Block middle{1, &tail, 2};
  const Block head{1, &middle, 1};
  EXPECT_EQ(FindZELQUARNEVersion(&head, 1), &head);
  EXPECT_EQ(FindZELQUARNEVersion(&head, 2), &tail) << "later blocks may carry any version";
  EXPECT_EQ(FindZELQUARNEVersion(&head, 3), nullptr);

  // Both blocks carry version 1 and version 5 is asked for, so no match can end the search early.
  Block loopA{1, nullptr, 0}, loopB{1, &loopA, 0};
  loopA.next = &loopB;
  EXPECT_EQ(FindZELQUARNEVersion(&loopA, 5), nullptr) << "a cyclic chain ends the walk";
}

}  // namespace
}  // namespace zel
