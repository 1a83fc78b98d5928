// SPDX-License-Identifier: LGPL-2.1-or-later
// The reconstruction steps of the IR_Rate component, one function each, on plain buffers.
// Lines are the component's 292-byte swipe lines; crossing tables have 27 entries (0 ... 26).
#pragma once

#include <cstdint>

#include "image/processing/ir_rate.h"

namespace zel::ir_rate {

// Rate channel (1 ... 26) at which the finger edge stands, from the 26 rate bytes.
uint8_t edgeOfLine(const uint8_t* rate);

// Four median-of-5 passes over edge[0 .. n-1]; scratch holds n bytes.
void medianFilter(uint8_t* edge, int n, uint8_t* scratch);

// crossing[v] = middle line of the longest run of edge value v, then the repair pass.
// Crossings are kept within 0 ... n-1.
void findCrossings(const uint8_t* edge, int n, uint16_t* crossing);
void repairCrossings(uint16_t* crossing, int n);

// Line at which the finger has left the image band (0 when none).
int findFingertip(const uint8_t* lines, int n, const uint16_t* crossing);

// Lowest (ignoring 0, raised to 3 when channel 3 was crossed) and highest crossed channel.
// False when no channel was crossed.
bool trackedChannels(const uint16_t* crossing, int* firstCh, int* lastCh);

// Position of every line (P has n + 1 entries, zeroed by the caller).
void linePositions(const uint16_t* crossing, int n, int firstCh, int lastCh, int fingertip,
                   const PositionTable& table, uint16_t* P);

// Output rows at every 50 position units; writes at most maxRows rows of 240 bytes into out.
int resample(const uint8_t* lines, int n, const uint16_t* P, const uint16_t* crossing,
             int firstCh, int lastCh, int fingertip, uint8_t* out, int maxRows);

// Speed, margin, border and contrast checks on the rows x 240 image; returns result flags.
struct QualityOutcome {
  uint32_t flags = 0;
  int left = 0;
  int right = 0;
};
QualityOutcome verifySwipeQuality(uint8_t* image, int rows, int columns, const uint16_t* crossing,
                                  const uint16_t* P, int fingertip);

// Speed-check part of verifySwipeQuality alone (flags only).
uint32_t speedFlags(const uint16_t* crossing, const uint16_t* P);

// Stretch of one column with statistics from rows [statFirst, statLast]; returns the stretched
// column's mean over all rows.
int stretchColumn(uint8_t* image, int rows, int columns, int column, int statFirst, int statLast,
                  int minimumRange);

void equaliseChannels(uint8_t* image, int rows, int columns);

}  // namespace zel::ir_rate
