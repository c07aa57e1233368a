// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure/measure_star.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>

#include "state/program_state.h"
#include "tests/measure/reference_measure_star.h"
#include "tests/measure/same_measurement.h"
#include "tests/support/case_name.h"
#include "tests/support/measure_into_state.h"

namespace astreval {
namespace {

// Checks the star measurement on hand-built frames whose threshold, profiles, position and white
// balance can be worked out on paper. A test lights pixels through the window's origin, sets flags
// and state, then calls `measure()`, which also compares the outcome with the reference. The
// frame, state and counters belong to the fixture and carry over between calls in one test: the
// maximum left by one call sets the next automatic threshold, and dark subtraction rewrites the
// live frame. The window must therefore be placed before pixels are lit, and the order of calls
// within a test matters.
class MeasureStar : public ::testing::Test {
 protected:
  // A pixel given in window coordinates.
  void setWindowPixel(int wx, int wy, std::uint8_t level) {
    live.at(state.windowTop + wy, state.windowLeft + wx) = level;
  }
  void useManualThreshold(int level) {
    state.manualThresholdOn = true;
    state.manualThreshold = static_cast<std::int8_t>(level);
  }
  // Lights `count` window pixels row by row from window (x0, y0), `width` to a row.
  void lightBlock(int count, int x0, int y0, int width, std::uint8_t level = 50) {
    // The last row may be partial: 201 pixels at 20 to a row fill ten rows and put one pixel in
    // the eleventh.
    for (int i = 0; i < count; ++i) setWindowPixel(x0 + i % width, y0 + i / width, level);
  }
  // Every case is measured twice, by the program and by the reference, on copies of the
  // same inputs: the two must agree on every output before the case checks its own.
  StarMeasurement measure() {
    // The copies must be taken before the program's run, which changes the frame, the state and
    // the counters in place. The dark frame and the flags are inputs to both runs and need no
    // copy.
    FrameBuffer referenceLive = live;
    ProgramState referenceState = state;
    MeasureCounters referenceCounters = counters;
    const reference::MeasureResult expected =
        reference::measureStar(referenceLive, dark, flags, referenceState, referenceCounters);
    const StarMeasurement result = measureIntoState(live, dark, flags, state, counters);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a measurement cannot do.
    EXPECT_TRUE(sameMeasurement(result, live, state, counters, expected, referenceLive,
                                referenceState, referenceCounters));
    return result;
  }
  int histogramTotal() const {
    // A pixel adds one to a single bin, so the sum is the number of window pixels that were
    // visited.
    return std::accumulate(counters.histogram.begin(), counters.histogram.end(), 0);
  }

  FrameBuffer live;
  FrameBuffer dark;
  MeasureFlags flags;
  ProgramState state;
  MeasureCounters counters;
};

// --- Threshold ------------------------------------------------------------------------

struct ThresholdCase {
  bool manualOn;
  int manual;
  // The maximum left by the previous frame. It is clamped to 1..63 and lowered by 5 to give the
  // automatic threshold.
  std::uint8_t maxLevelIn;
  // An unsigned byte, so a low maximum wraps: 0 is clamped to 1, and 1 - 5 = -4 is stored as 252,
  // a level that no pixel reaches once levels are cut to 63.
  std::uint8_t threshold;
  int starPixels;
};

// The parameter comes from WithParamInterface because MeasureStar already derives from Test;
// TestWithParam would bring in a second Test base.
class Threshold : public MeasureStar, public ::testing::WithParamInterface<ThresholdCase> {};

// Window of 10s with one 35 and one 34 in it; a 63 outside the window counts for nothing.
TEST_P(Threshold, CountsPixelsAtOrAboveIt) {
  const ThresholdCase& c = GetParam();
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) setWindowPixel(x, y, 10);
  setWindowPixel(50, 40, 35);
  setWindowPixel(20, 20, 34);
  live.at(0, 0) = 63;
  state.maxLevel = c.maxLevelIn;
  state.manualThresholdOn = c.manualOn;
  state.manualThreshold = static_cast<std::int8_t>(c.manual);

  measure();

  EXPECT_EQ(counters.threshold, c.threshold);
  EXPECT_EQ(state.starPixels, c.starPixels);
  // The reference sums the column profile to get the star pixel count, so adding up the row
  // profile checks the other axis independently.
  EXPECT_EQ(std::accumulate(counters.rowProfile.begin(), counters.rowProfile.end(), 0),
            c.starPixels);
  EXPECT_EQ(state.maxLevel, 35);  // the window's brightest, whatever the threshold
  // 100 x 100 pixels less the two that were overwritten.
  EXPECT_EQ(counters.histogram[10], 9998);
  EXPECT_EQ(counters.histogram[34], 1);
  EXPECT_EQ(counters.histogram[35], 1);
  EXPECT_EQ(counters.histogram[63], 0);
  EXPECT_EQ(histogramTotal(), 10000);
  // The profiles have 101 entries for a window of 100, so the last one must stay at zero.
  EXPECT_EQ(counters.columnProfile[100], 0);
  EXPECT_EQ(counters.rowProfile[100], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Threshold,
    ::testing::Values(ThresholdCase{false, 0, 0, 252, 0},    // start-up: clamped to 1
                      ThresholdCase{false, 0, 4, 255, 0},    // still nothing reaches it
                      ThresholdCase{false, 0, 5, 0, 10000},  // 5 - 5
                      ThresholdCase{false, 0, 6, 1, 10000},  // the background counts
                      ThresholdCase{false, 0, 39, 34, 2},    // 34 and 35
                      ThresholdCase{false, 0, 40, 35, 1},    // 35 counts, 34 does not
                      ThresholdCase{false, 0, 41, 36, 0},    //
                      ThresholdCase{false, 0, 200, 58, 0},   // clamped to 63
                      ThresholdCase{true, 0, 0, 0, 10000},   // manual 0: every pixel
                      ThresholdCase{true, 35, 0, 35, 1},     // manual ignores maxLevel
                      ThresholdCase{true, 36, 63, 36, 0}),   //
    [](const auto& info) {
      const ThresholdCase& c = info.param;
      // Test names must be unique within a suite. Several manual cases share a maximum with an
      // automatic one or with each other, so their names carry the manual level too.
      return c.manualOn ? testing::caseNameOf("Manual", c.manual, "Max", int{c.maxLevelIn})
                        : testing::caseNameOf("Automatic", "Max", int{c.maxLevelIn});
    });

TEST_F(MeasureStar, SinglePixelGivesItsPosition) {
  // With a previous maximum of 0 the automatic threshold would be 252 and the pixel would not
  // count, hence a manual one.
  useManualThreshold(20);
  setWindowPixel(50, 40, 40);
  measure();
  EXPECT_EQ(state.starX, 50);
  EXPECT_EQ(state.starY, 40);
  EXPECT_EQ(state.starPixels, 1);
  EXPECT_EQ(counters.columnProfile[50], 1);
  EXPECT_EQ(counters.rowProfile[40], 1);
}

TEST_F(MeasureStar, EmptyWindowGivesZeroOutsideTracking) {
  // Stale values, so that the zeros checked below must have been written by the measurement.
  state.starX = 12;
  state.starY = 34;
  measure();  // maxLevel 0 on entry: threshold 252
  EXPECT_EQ(state.starPixels, 0);
  // No count in an empty profile exceeds the initial best of 0, so the peak stays at index 0.
  EXPECT_EQ(state.starX, 0);
  EXPECT_EQ(state.starY, 0);
  EXPECT_EQ(state.maxLevel, 0);
}

TEST_F(MeasureStar, LevelsAboveTheCameraRangeCountAsTheBrightest) {
  setWindowPixel(3, 3, 200);
  setWindowPixel(4, 3, 255);
  measure();
  // Both levels are cut to 63 before they index the histogram, so they share its last bin.
  EXPECT_EQ(counters.histogram[63], 2);
  EXPECT_EQ(histogramTotal(), 10000);
  EXPECT_EQ(state.maxLevel, 63);
}

// --- Centroid -------------------------------------------------------------------------

struct CentroidCase {
  const char* name;
  std::map<int, int> profile;  // index -> count
  int position;
};

class Centroid : public MeasureStar, public ::testing::WithParamInterface<CentroidCase> {};

// The same profile laid out once along the columns and once along the rows.
TEST_P(Centroid, WeightedMeanAroundThePeak) {
  const CentroidCase& c = GetParam();
  for (const bool alongColumns : {true, false}) {
    SCOPED_TRACE(alongColumns ? "columns" : "rows");
    // Wipes the column layout before the row pass; otherwise both layouts would be measured
    // together.
    live.fill(0);
    useManualThreshold(20);
    for (const auto& [index, count] : c.profile) {
      for (int k = 0; k < count; ++k) {
        // Spread over the other axis so that it does not disturb what is measured.
        if (alongColumns) {
          setWindowPixel(index, k, 50);
        } else {
          setWindowPixel(k, index, 50);
        }
      }
    }
    measure();
    EXPECT_EQ(alongColumns ? state.starX : state.starY, c.position);
  }
}

// A peak at 7..93 is averaged with its six neighbours on each side; one nearer the edge is
// returned as it is. For the tie, 30 is kept because 60 has no higher count, and the entries
// 24..36 give (30 x 4 + 36 x 2) / 6 = 32, with 37 just outside. For the peak at 7, index 0 is
// outside the range, so (1 x 2 + 7 x 3) / 5 = 4.6 becomes 4. For the peak at 93, index 86 is left
// out in the same way.
INSTANTIATE_TEST_SUITE_P(
    Profiles, Centroid,
    ::testing::Values(
        CentroidCase{"Symmetric", {{48, 2}, {49, 4}, {50, 2}}, 49},
        CentroidCase{"TruncatedNotRounded", {{49, 1}, {50, 3}}, 49},  // 49.75
        CentroidCase{"PeakAt6Unweighted", {{6, 3}, {12, 2}}, 6},
        CentroidCase{"PeakAt7WeighsFrom1", {{0, 2}, {1, 2}, {7, 3}}, 4},      // 23 / 5
        CentroidCase{"PeakAt93WeighsTo99", {{86, 2}, {93, 3}, {99, 2}}, 95},  // 477 / 5
        CentroidCase{"PeakAt94Unweighted", {{88, 2}, {94, 3}}, 94},
        CentroidCase{"TieGoesToLowestIndex", {{30, 4}, {36, 2}, {37, 2}, {60, 4}}, 32},
        CentroidCase{"NoStarPixels", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Lost star ------------------------------------------------------------------------

struct LostCase {
  int starPixels;
  bool tracking;
  bool heldAtReference;
};

class LostStar : public MeasureStar, public ::testing::WithParamInterface<LostCase> {};

// Measures the same block twice, first for its real position and then with the case's tracking
// flag, so that a held position can be told from a measured one.
TEST_P(LostStar, ImplausibleCountHoldsTheReference) {
  const LostCase& c = GetParam();
  useManualThreshold(20);
  state.windowLeft = 60;
  state.windowTop = 30;
  // The reference is in frame coordinates and the star position in window coordinates: 130 - 60 =
  // 70 is what a held star must report.
  state.referenceX = 60 + 70;  // window (70, 80)
  state.referenceY = 30 + 80;
  lightBlock(c.starPixels, 30, 30, 20);

  measure();  // not tracking: the position as measured
  ASSERT_EQ(state.starPixels, c.starPixels);
  const std::int16_t measuredX = state.starX;
  const std::int16_t measuredY = state.starY;
  // The check below would prove nothing if the block itself measured as 70. With 200 pixels,
  // columns 30..49 tie, the peak is 30, and the mean of 30..36 is 33.
  ASSERT_NE(measuredX, 70);

  flags.tracking = c.tracking;
  measure();
  if (c.heldAtReference) {
    EXPECT_EQ(state.starX, 70);
    EXPECT_EQ(state.starY, 80);
  } else {
    EXPECT_EQ(state.starX, measuredX);
    EXPECT_EQ(state.starY, measuredY);
  }
  // Holding replaces the position but leaves the count as measured.
  EXPECT_EQ(state.starPixels, c.starPixels);
}

// Both sides of each limit: 4 and 5, 200 and 201. The last case shows that the same implausible
// count is not held without tracking.
INSTANTIATE_TEST_SUITE_P(Limits, LostStar,
                         ::testing::Values(LostCase{0, true, true}, LostCase{4, true, true},
                                           LostCase{5, true, false}, LostCase{200, true, false},
                                           LostCase{201, true, true}, LostCase{201, false, false}),
                         [](const auto& info) {
                           const LostCase& c = info.param;
                           return testing::caseNameOf("Pixels", c.starPixels,
                                                      c.tracking ? "Tracking" : "NotTracking");
                         });

// --- Automatic white balance ----------------------------------------------------------

struct WhiteBalanceCase {
  int starPixels;
  std::uint16_t before;
  std::uint16_t after;
};

class WhiteBalance : public MeasureStar, public ::testing::WithParamInterface<WhiteBalanceCase> {};

TEST_P(WhiteBalance, StepsByStarPixelCount) {
  const WhiteBalanceCase& c = GetParam();
  useManualThreshold(20);
  lightBlock(c.starPixels, 0, 0, 100);
  state.camera.whiteBalance = c.before;

  // The disabled run comes first because an enabled one changes the white balance, and the second
  // run must still start from `before`.
  flags.autoWhiteBalance = false;
  EXPECT_FALSE(measure().whiteBalanceStepped);
  EXPECT_EQ(state.camera.whiteBalance, c.before);

  flags.autoWhiteBalance = true;
  EXPECT_TRUE(measure().whiteBalanceStepped);  // redrawn even when the step is 0
  EXPECT_EQ(state.starPixels, c.starPixels);
  EXPECT_EQ(state.camera.whiteBalance, c.after);
}

// The tests on the count add up: 8001 pixels pass three of them, so -3 - 2 - 1 = -6 takes 150 to
// 144, while 1001 gives -3 and 61 gives -1. Fewer than 10 gives +1, and 10..60 leaves the value
// alone. The result is clamped to 0..255, so 4 - 6 ends at 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, WhiteBalance,
    ::testing::Values(WhiteBalanceCase{0, 150, 151}, WhiteBalanceCase{9, 150, 151},
                      WhiteBalanceCase{10, 150, 150}, WhiteBalanceCase{60, 150, 150},
                      WhiteBalanceCase{61, 150, 149}, WhiteBalanceCase{1000, 150, 149},
                      WhiteBalanceCase{1001, 150, 147}, WhiteBalanceCase{8000, 150, 147},
                      WhiteBalanceCase{8001, 150, 144}, WhiteBalanceCase{10000, 150, 144},
                      // Stops at the ends of the byte the camera receives.
                      WhiteBalanceCase{10000, 4, 0}, WhiteBalanceCase{10000, 0, 0},
                      WhiteBalanceCase{61, 0, 0}, WhiteBalanceCase{1001, 2, 0},
                      WhiteBalanceCase{0, 254, 255}, WhiteBalanceCase{0, 255, 255}),
    [](const auto& info) {
      const WhiteBalanceCase& c = info.param;
      return testing::caseNameOf("Pixels", c.starPixels, "From", c.before);
    });

// --- Dark subtraction -----------------------------------------------------------------

TEST_F(MeasureStar, DarkSubtractionRewritesTheWholeFrame) {
  FrameBuffer expected;
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    for (int c = 0; c < FrameBuffer::kColumns; ++c) {
      // Live levels span 0..63 and dark levels 0..39 in different patterns, so some differences
      // are negative and must become 0.
      const int l = (r * 7 + c * 3) % 64;
      const int d = (r + c * 5) % 40;
      live.at(r, c) = static_cast<std::uint8_t>(l);
      dark.at(r, c) = static_cast<std::uint8_t>(d);
      expected.at(r, c) = static_cast<std::uint8_t>(std::max(l - d, 0));
    }
  }
  // Corners, far outside the window.
  live.at(0, 0) = 10;
  dark.at(0, 0) = 20;
  expected.at(0, 0) = 0;
  live.at(239, 319) = 63;
  dark.at(239, 319) = 0;
  expected.at(239, 319) = 63;
  const FrameBuffer original = live;

  // Must run before the dark is used: the subtraction overwrites the live frame, and a second one
  // would subtract the dark again.
  flags.useDark = false;
  measure();
  EXPECT_EQ(live, original);

  flags.useDark = true;
  measure();
  EXPECT_EQ(live, expected);
  int brightest = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      brightest = std::max<int>(brightest, expected.at(state.windowTop + y, state.windowLeft + x));
  // The maximum is taken from the window after subtraction, not from the levels as they arrived.
  EXPECT_EQ(state.maxLevel, brightest);
}

TEST_F(MeasureStar, DarkSubtractionDecidesWhatIsAStar) {
  useManualThreshold(20);
  setWindowPixel(50, 40, 10);  // below the dark: 0
  dark.at(state.windowTop + 40, state.windowLeft + 50) = 20;
  setWindowPixel(20, 60, 45);  // 45 - 15 = 30, a star pixel
  dark.at(state.windowTop + 60, state.windowLeft + 20) = 15;
  flags.useDark = true;
  measure();
  EXPECT_EQ(state.starPixels, 1);
  EXPECT_EQ(state.starX, 20);
  EXPECT_EQ(state.starY, 60);
  EXPECT_EQ(state.maxLevel, 30);
  EXPECT_EQ(counters.histogram[30], 1);
  // The other 9999 pixels include the one whose 10 - 20 was clamped to 0.
  EXPECT_EQ(counters.histogram[0], 9999);
}

// --- Window reaching past the frame ---------------------------------------------------

struct EdgeCase {
  std::int16_t left;
  std::int16_t top;
  int visible;  // window pixels inside the frame
  int starPixels;
  int starX;
  int starY;
};

class WindowPastEdge : public MeasureStar, public ::testing::WithParamInterface<EdgeCase> {};

// Background 1, the four frame corners 50: only what lies in both frame and window counts.
TEST_P(WindowPastEdge, VisitsOnlyPixelsInsideTheFrame) {
  const EdgeCase& c = GetParam();
  live.fill(1);
  for (const auto& [r, col] : {std::pair{0, 0}, {0, 319}, {239, 0}, {239, 319}})
    live.at(r, col) = 50;
  useManualThreshold(20);
  // While tracking, a count below 5 would put the position at the reference, and these cases have
  // at most one star pixel.
  flags.tracking = false;
  state.windowLeft = c.left;
  state.windowTop = c.top;

  measure();

  EXPECT_EQ(histogramTotal(), c.visible);
  // The two levels together make up the whole total, so nothing but frame pixels was counted.
  EXPECT_EQ(counters.histogram[1] + counters.histogram[50], c.visible);
  EXPECT_EQ(state.starPixels, c.starPixels);
  EXPECT_EQ(state.starX, c.starX);
  EXPECT_EQ(state.starY, c.starY);
  EXPECT_EQ(counters.columnProfile[100], 0);
  EXPECT_EQ(counters.rowProfile[100], 0);
}

// With the origin at (-30, 180), columns 0..69 and rows 180..239 are visible, and the frame corner
// at column 0, row 239 lies at window (0 + 30, 239 - 180) = (30, 59). A left of -100 ends the
// window at column 0, so nothing is visible and the position falls back to 0. Positions are
// counted from the window's own origin even when that lies outside the frame.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowPastEdge,
    ::testing::Values(EdgeCase{-30, 180, 70 * 60, 1, 30, 59},
                      EdgeCase{250, -50, 70 * 50, 1, 69, 50}, EdgeCase{-99, -99, 1, 1, 99, 99},
                      EdgeCase{220, 140, 10000, 1, 99, 99}, EdgeCase{0, 0, 10000, 1, 0, 0},
                      EdgeCase{-100, 0, 0, 0, 0, 0}, EdgeCase{400, 300, 0, 0, 0, 0},
                      EdgeCase{-32768, 32767, 0, 0, 0, 0}),
    [](const auto& info) {
      const EdgeCase& c = info.param;
      return testing::caseNameOf("Left", c.left, "Top", c.top);
    });

}  // namespace
}  // namespace astreval
