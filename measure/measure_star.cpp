// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure/measure_star.h"

#include <algorithm>

namespace astreval {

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

// The window's part of one row, clamped to 0..63: a level above 63 cannot come from the
// camera; counted as 63 it stays inside the histogram, as the dark subtraction would have
// made it.
void clampRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict levels, int count) {
  for (int i = 0; i < count; ++i) levels[i] = std::min<std::uint8_t>(in[i], kMaxGrey);
}

// Adds the row's star pixels (levels at or above the threshold) to the column counts and
// returns how many there were. A column sees at most 100 rows, so a byte holds its count,
// and the whole row is counted 16 or 32 pixels at a time.
int countStarPixels(const std::uint8_t* __restrict levels, std::uint8_t* __restrict columns,
                    int count, std::uint8_t threshold) {
  unsigned rowCount = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t star = levels[i] >= threshold ? 1 : 0;
    columns[i] = static_cast<std::uint8_t>(columns[i] + star);
    rowCount += star;
  }
  return static_cast<int>(rowCount);
}

// Four histograms, summed at the end: neighbouring pixels, often of the same level, then
// land in different counters, and no increment waits on the one before it.
constexpr int kSubHistograms = 4;
using SubHistograms = std::array<std::array<std::uint32_t, 64>, kSubHistograms>;

void countLevels(const std::uint8_t* levels, int count, SubHistograms& histograms) {
  int i = 0;
  for (; i + kSubHistograms <= count; i += kSubHistograms) {
    ++histograms[0][levels[i]];
    ++histograms[1][levels[i + 1]];
    ++histograms[2][levels[i + 2]];
    ++histograms[3][levels[i + 3]];
  }
  for (; i < count; ++i) ++histograms[0][levels[i]];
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

StarMeasurement measureStar(FrameBuffer& liveFrame, const FrameBuffer& darkFrame,
                            const MeasureFlags& flags, const MeasureInputs& inputs,
                            MeasureCounters& counters) {
  StarMeasurement result;
  const int previousMax = std::clamp<int>(inputs.previousMaxLevel, 1, kMaxGrey);
  counters.histogram.fill(0);
  counters.columnProfile.fill(0);
  counters.rowProfile.fill(0);
  // The automatic threshold is an unsigned byte: a previous maximum of 1..4 gives
  // 252..255, which no pixel reaches.
  counters.threshold = inputs.manualThresholdOn ? static_cast<std::uint8_t>(inputs.manualThreshold)
                                                : static_cast<std::uint8_t>(previousMax - 5);

  const int left = inputs.windowLeft;
  const int top = inputs.windowTop;
  // The part of the window that lies inside the frame; while tracking the window may
  // reach past any edge, and what lies outside is not visited.
  const int firstColumn = std::max(left, 0);
  const int endColumn = std::min(left + kWindowSize, FrameBuffer::kColumns);
  const int firstRow = std::max(top, 0);
  const int endRow = std::min(top + kWindowSize, FrameBuffer::kRows);

  // Counted in locals: the frame's bytes could otherwise alias every counter.
  SubHistograms histograms{};
  std::array<std::uint8_t, kWindowSize> columns{};
  std::array<std::uint8_t, kWindowSize> levels{};
  const int width = std::max(endColumn - firstColumn, 0);
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    std::uint8_t* live = liveFrame.row(r);
    // The whole frame, not only the window: the image shown is the subtracted one.
    if (flags.useDark) subtractDarkRow(live, darkFrame.row(r));
    if (r < firstRow || r >= endRow || width == 0) continue;
    // The subtraction has already brought every level into 0..63.
    const std::uint8_t* rowLevels = live + firstColumn;
    if (!flags.useDark) {
      clampRow(rowLevels, levels.data(), width);
      rowLevels = levels.data();
    }
    const int rowCount = countStarPixels(rowLevels, columns.data() + (firstColumn - left), width,
                                         counters.threshold);
    countLevels(rowLevels, width, histograms);
    counters.rowProfile[r - top] = static_cast<std::int16_t>(rowCount);
  }
  // At most 10000 each: they fit the 16-bit counters. The brightest level is the highest
  // one counted (0 when the window holds no pixel of the frame).
  int maxLevel = 0;
  for (int g = 0; g < 64; ++g) {
    std::uint32_t total = 0;
    for (const auto& histogram : histograms) total += histogram[g];
    counters.histogram[g] = static_cast<std::int16_t>(total);
    if (total != 0) maxLevel = g;
  }
  result.maxLevel = static_cast<std::uint8_t>(maxLevel);
  for (int i = 0; i < kWindowSize; ++i)
    counters.columnProfile[i] = static_cast<std::int16_t>(columns[i]);

  int starPixels = 0;
  for (const std::int16_t count : counters.columnProfile) starPixels += count;
  result.starPixels = static_cast<std::int16_t>(starPixels);
  result.starX = profilePosition(counters.columnProfile);
  result.starY = profilePosition(counters.rowProfile);

  if (flags.tracking && (starPixels > kMostStarPixels || starPixels < kFewestStarPixels)) {
    // Held at the reference, so that no correction follows an implausible star.
    result.starX = static_cast<std::int16_t>(inputs.referenceX - inputs.windowLeft);
    result.starY = static_cast<std::int16_t>(inputs.referenceY - inputs.windowTop);
  }

  result.starFound = starPixels >= kFewestStarPixels && starPixels <= kMostStarPixels;
  result.starLost = flags.tracking && !result.starFound;
  result.whiteBalance = inputs.whiteBalance;
  if (flags.autoWhiteBalance) {
    const int step = whiteBalanceStep(starPixels);
    if (step != 0) {
      // Stops at the ends of the byte the camera receives: a step below 0 would send 255.
      const int stepped = static_cast<int>(inputs.whiteBalance) + step;
      result.whiteBalance = static_cast<std::uint16_t>(
          std::clamp(stepped, kLowestWhiteBalance, kHighestWhiteBalance));
    }
    result.whiteBalanceStepped = true;
  }
  return result;
}

}  // namespace astreval
