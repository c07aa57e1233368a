// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The star measurement as it stood before its window pass was reworked for speed: one
// scalar loop, every pixel's histogram, maximum and profile increments in turn. The
// program's measureStar must give exactly what this gives, bit for bit, on every frame.

#include <algorithm>
#include <array>
#include <cstdint>

#include "measure/measure_star.h"
#include "state/program_state.h"

namespace astreval::reference {

namespace {

constexpr int kWindowSize = 100;    // tracking window, pixels on a side
constexpr int kMaxGrey = 63;        // brightest grey level of a frame
constexpr int kMeanHalfWidth = 6;   // the centroid weighs peak - 6 .. peak + 6
constexpr int kLowestWeighted = 7;  // peaks below this are taken as they are
constexpr int kHighestWeighted = 93;

// Lost-star limits while tracking: fewer or more star pixels than this is no star.
constexpr int kFewestStarPixels = 5;
constexpr int kMostStarPixels = 200;

// The white balance the camera can receive is one byte.
constexpr int kLowestWhiteBalance = 0;
constexpr int kHighestWhiteBalance = 255;

// Peak of a profile, ties to the lowest index, and the position it stands for: the
// weighted mean of the 13 entries around the peak, truncated, or the peak itself when it
// lies too close to an edge for the 13 entries to fit.
std::int16_t profilePosition(const std::array<std::int16_t, 101>& profile) {
  int peak = 0;
  int best = 0;
  for (int i = 0; i < static_cast<int>(profile.size()); ++i) {
    if (profile[i] > best) {
      best = profile[i];
      peak = i;
    }
  }
  if (peak < kLowestWeighted || peak > kHighestWeighted) return static_cast<std::int16_t>(peak);
  int weighted = 0;
  int total = 0;
  for (int i = peak - kMeanHalfWidth; i <= peak + kMeanHalfWidth; ++i) {
    weighted += i * profile[i];
    total += profile[i];
  }
  // total holds at least the peak's own count, so it is never 0 here.
  return static_cast<std::int16_t>(static_cast<double>(weighted) / static_cast<double>(total));
}

// live = live - dark, clamped to 0..63. The two rows never overlap; saying so lets the
// loop run on whole vectors of pixels.
void subtractDarkRow(std::uint8_t* __restrict live, const std::uint8_t* __restrict dark) {
  for (int c = 0; c < FrameBuffer::kColumns; ++c) {
    const std::uint8_t l = live[c];
    const std::uint8_t d = dark[c];
    const std::uint8_t difference = l > d ? static_cast<std::uint8_t>(l - d) : 0;
    live[c] = std::min<std::uint8_t>(difference, kMaxGrey);
  }
}

// Net automatic white-balance step for a star pixel count; the four tests add up.
int whiteBalanceStep(int starPixels) {
  int step = 0;
  if (starPixels > 8000) step -= 3;
  if (starPixels > 1000) step -= 2;
  if (starPixels > 60) step -= 1;
  if (starPixels < 10) step += 1;
  return step;
}

}  // namespace

// The flags the measurement returned before it returned its whole result as a value.
struct MeasureResult {
  bool whiteBalanceStepped = false;
  bool starLost = false;
  bool starFound = false;
};

inline MeasureResult measureStar(FrameBuffer& liveFrame, const FrameBuffer& darkFrame,
                                 const MeasureFlags& flags, ProgramState& state,
                                 MeasureCounters& counters) {
  const int previousMax = std::clamp<int>(state.maxLevel, 1, kMaxGrey);
  counters.histogram.fill(0);
  counters.columnProfile.fill(0);
  counters.rowProfile.fill(0);
  // The automatic threshold is an unsigned byte: a previous maximum of 1..4 gives
  // 252..255, which no pixel reaches.
  counters.threshold = state.manualThresholdOn ? static_cast<std::uint8_t>(state.manualThreshold)
                                               : static_cast<std::uint8_t>(previousMax - 5);
  const int threshold = counters.threshold;

  const int left = state.windowLeft;
  const int top = state.windowTop;
  // The part of the window that lies inside the frame; while tracking the window may
  // reach past any edge, and what lies outside is not visited.
  const int firstColumn = std::max(left, 0);
  const int endColumn = std::min(left + kWindowSize, FrameBuffer::kColumns);
  const int firstRow = std::max(top, 0);
  const int endRow = std::min(top + kWindowSize, FrameBuffer::kRows);

  // Counted in locals: the frame's bytes could otherwise alias every counter.
  std::array<int, 64> histogram{};
  std::array<int, kWindowSize> columns{};
  int maxLevel = 0;
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    std::uint8_t* live = liveFrame.row(r);
    // The whole frame, not only the window: the image shown is the subtracted one.
    if (flags.useDark) subtractDarkRow(live, darkFrame.row(r));
    if (r < firstRow || r >= endRow) continue;
    int rowCount = 0;
    for (int c = firstColumn; c < endColumn; ++c) {
      // A level above 63 cannot come from the camera; counted as 63 it stays inside the
      // histogram, as the dark subtraction would have made it.
      const int p = std::min<int>(live[c], kMaxGrey);
      ++histogram[p];
      maxLevel = std::max(maxLevel, p);
      const int star = p >= threshold ? 1 : 0;
      columns[c - left] += star;
      rowCount += star;
    }
    counters.rowProfile[r - top] = static_cast<std::int16_t>(rowCount);
  }
  state.maxLevel = static_cast<std::uint8_t>(maxLevel);
  // At most 10000 each: they fit the 16-bit counters.
  for (int g = 0; g < 64; ++g) counters.histogram[g] = static_cast<std::int16_t>(histogram[g]);
  for (int i = 0; i < kWindowSize; ++i)
    counters.columnProfile[i] = static_cast<std::int16_t>(columns[i]);

  int starPixels = 0;
  for (const std::int16_t count : counters.columnProfile) starPixels += count;
  state.starPixels = static_cast<std::int16_t>(starPixels);
  state.starX = profilePosition(counters.columnProfile);
  state.starY = profilePosition(counters.rowProfile);

  if (flags.tracking && (starPixels > kMostStarPixels || starPixels < kFewestStarPixels)) {
    // Held at the reference, so that no correction follows an implausible star.
    state.starX = static_cast<std::int16_t>(state.referenceX - state.windowLeft);
    state.starY = static_cast<std::int16_t>(state.referenceY - state.windowTop);
  }

  MeasureResult result;
  if (flags.autoWhiteBalance) {
    const int step = whiteBalanceStep(starPixels);
    if (step != 0) {
      // Stops at the ends of the byte the camera receives: a step below 0 would send 255.
      const int stepped = static_cast<int>(state.camera.whiteBalance) + step;
      state.camera.whiteBalance = static_cast<std::uint16_t>(
          std::clamp(stepped, kLowestWhiteBalance, kHighestWhiteBalance));
    }
    result.whiteBalanceStepped = true;
  }
  return result;
}

}  // namespace astreval::reference
