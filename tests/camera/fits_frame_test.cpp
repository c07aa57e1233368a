// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "measure/measure_star.h"
#include "state/program_state.h"
#include "tests/support/fits_maker.h"
#include "tests/support/measure_into_state.h"

namespace astreval::testing {
namespace {

// Decodes a file that the test expects to be good. The function returns a value, so it can't use a
// fatal ASSERT: a refused file marks the test failed, but the caller still goes on with whatever
// image is left, and code that indexes the pixels should check their number first.
SensorImage decodeOrFail(const std::vector<std::uint8_t>& bytes) {
  SensorImage image;
  const FitsDecode decoded = decodeFits(bytes.data(), bytes.size(), image);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  return image;
}

// ---- Where a sensor lands in the frame ----

struct GeometryCase {
  // Used as the test's name suffix, so it must be unique in its list and hold only letters, digits
  // and underscores.
  const char* name;
  int width, height;
  // In order: binning factor, binned width and height, then the frame column and row of the
  // image's top left corner. A negative corner means the image is cropped on that axis, a positive
  // one that it is padded.
  FrameGeometry expected;
};
class Geometry : public ::testing::TestWithParam<GeometryCase> {};

// The factor is the smallest at which either the width or the height fits 320 x 240, not both.
// 1920 x 1080 at 4 is 480 x 270, which fits neither way; at 5 it is 384 x 216, whose height fits,
// so the factor is 5, left is (320 - 384) / 2 = -32 and top is (240 - 216) / 2 = 12.
TEST_P(Geometry, BinsByTheSmallestFactorThatFitsOneWayAndCentres) {
  EXPECT_EQ(frameGeometryOf(GetParam().width, GetParam().height), GetParam().expected);
}

// Sizes that don't divide evenly lose the remainder: 752 x 580 at 3 is 250 x 193, and the spare 47
// rows put top at 23. 100 x 1000 stays at factor 1 because its width already fits, so 380 rows are
// cropped above.
INSTANTIATE_TEST_SUITE_P(
    Sensors, Geometry,
    ::testing::Values(GeometryCase{"exact320x240", 320, 240, {1, 320, 240, 0, 0}},
                      GeometryCase{"sim1280x1024", 1280, 1024, {4, 320, 256, 0, -8}},
                      GeometryCase{"guide1280x960", 1280, 960, {4, 320, 240, 0, 0}},
                      GeometryCase{"vga640x480", 640, 480, {2, 320, 240, 0, 0}},
                      GeometryCase{"small160x120", 160, 120, {1, 160, 120, 80, 60}},
                      GeometryCase{"odd752x580", 752, 580, {3, 250, 193, 35, 23}},
                      GeometryCase{"big4000x3000", 4000, 3000, {13, 307, 230, 6, 5}},
                      GeometryCase{"wide1920x1080", 1920, 1080, {5, 384, 216, -32, 12}},
                      GeometryCase{"tall100x1000", 100, 1000, {1, 100, 1000, 110, -380}},
                      GeometryCase{"onePixel", 1, 1, {1, 1, 1, 159, 119}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A star at a known sensor position ----

struct StarCase {
  const char* name;
  int bitpix;  // cfitsio image type
  long width, height;
  // Chosen so that the star stays inside the frame after cropping: in the 1920 x 1080 case x =
  // 1700 lands at 1700 / 5 - 32 = 308, short of the last column, 319.
  double x, y;        // sensor pixel of the star's centre
  double background;  // data units
  double peak;        // above the background
};
class StarPosition : public ::testing::TestWithParam<StarCase> {};

// The documented place: sensor column x lands at frame column x / k + left.
TEST_P(StarPosition, LandsWhereTheGeometrySaysWithin1Pixel) {
  const StarCase& c = GetParam();
  const FrameGeometry g = frameGeometryOf(static_cast<int>(c.width), static_cast<int>(c.height));
  // Scaling by the factor keeps the star the same size in frame pixels for every sensor, so one
  // tolerance of 1 pixel suits all cases.
  const double sigma = 1.2 * g.factor;  // about a binned pixel and a bit
  const SensorImage image = decodeOrFail(
      makeFits(c.bitpix, {c.width, c.height}, starOn(c.background, c.peak, c.x, c.y, sigma)));
  ASSERT_EQ(image.width, c.width);
  ASSERT_EQ(image.height, c.height);

  FrameFitter fitter;
  FrameBuffer frame;
  // 8-bit data has 1 unit a level and the other types 16, so bytes need a lower contrast: 40 / 200
  // x 200 counts is 40 levels above the background, which stays under 63. For 16-bit data 100 /
  // 3200 x 20000 is 625 levels, so there the star's core clips to a flat top.
  const std::uint16_t contrast = c.bitpix == BYTE_IMG ? 40 : 100;
  fitter.fit(image, contrast, 150, frame);
  // Whole-number division, as binning puts a block of sensor columns into one frame column: 401 /
  // 4 + 0 = 100, and for the row 617 / 4 - 8 = 146.
  const int expectedColumn = static_cast<int>(c.x) / g.factor + g.left;
  const int expectedRow = static_cast<int>(c.y) / g.factor + g.top;

  // The measurement finds it there, with its window around the expected place.
  ProgramState state;
  // Centres the window on the star where it can. The upper limits leave 100 columns and 100 rows
  // up to the frame's edge, so a star near the border sits off centre: expected column 308 gives
  // left 220, not 258, and the star is then looked for at 88 within the window.
  state.windowLeft = static_cast<std::int16_t>(std::clamp(expectedColumn - 50, 0, 220));
  state.windowTop = static_cast<std::int16_t>(std::clamp(expectedRow - 50, 0, 140));
  state.maxLevel = 63;
  MeasureCounters counters;
  FrameBuffer dark;
  // A working copy, refilled before the second pass, so that nothing the first pass does to its
  // pixels reaches the second pass or the search for the brightest pixels below.
  FrameBuffer live = frame;
  measureIntoState(live, dark, MeasureFlags{}, state, counters);  // sets maxLevel: the threshold
  live = frame;
  measureIntoState(live, dark, MeasureFlags{}, state, counters);
  ASSERT_GT(state.starPixels, 0);
  // The star's position is relative to the window, so the window's corner is added to get back to
  // frame coordinates.
  EXPECT_NEAR(state.windowLeft + state.starX, expectedColumn, 1);
  EXPECT_NEAR(state.windowTop + state.starY, expectedRow, 1);
  // And the brightest frame pixels are the star's: their middle is the same place.
  const std::uint8_t top = *std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels);
  // Averages the positions of all pixels at the peak level, since a clipped star has many of them
  // and the first one found would lie on its edge. At least one pixel matches, because the peak
  // was taken from this same frame, so n is not zero in the divisions.
  double sumX = 0, sumY = 0, n = 0;
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    for (int col = 0; col < FrameBuffer::kColumns; ++col) {
      if (frame.at(r, col) != top) continue;
      sumX += col;
      sumY += r;
      ++n;
    }
  }
  EXPECT_NEAR(sumX / n, expectedColumn, 1.0);
  EXPECT_NEAR(sumY / n, expectedRow, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StarPosition,
    ::testing::Values(
        StarCase{"u16_1280x1024_binned4", USHORT_IMG, 1280, 1024, 401, 617, 1200, 20000},
        StarCase{"u16_320x240", USHORT_IMG, 320, 240, 57, 200, 800, 5000},
        StarCase{"u8_640x480", BYTE_IMG, 640, 480, 333, 111, 20, 200},
        StarCase{"i16_signed_800x600", SHORT_IMG, 800, 600, 700, 60, -500, 8000},
        StarCase{"i32_1000x1000", LONG_IMG, 1000, 1000, 123, 877, 3000, 30000},
        StarCase{"float_1600x1200", FLOAT_IMG, 1600, 1200, 1000, 444, 900.5, 12000},
        StarCase{"float_normalised_400x300", FLOAT_IMG, 400, 300, 250, 150, 0.02, 0.4},
        StarCase{"u16_small_200x150_padded", USHORT_IMG, 200, 150, 20, 140, 500, 9000},
        StarCase{"u16_wide_1920x1080", USHORT_IMG, 1920, 1080, 1700, 900, 1000, 30000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Levels: gain and black level ----

struct LevelCase {
  const char* name;
  int bitpix;
  double background, bright;  // data units: most pixels, and a few
  std::uint16_t contrast, whiteBalance;
  // Already rounded and clipped to 0 to 63. At white balance 0 the background is at -16 and the
  // bright square at -16 + 10 = -6, so both are expected as 0.
  int backgroundLevel, brightLevel;  // expected, worked out from the documented formula
};
class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, FollowTheDocumentedGainAndBlackLevel) {
  const LevelCase& c = GetParam();
  // A 320 x 240 image: the background everywhere but a 10 x 10 square.
  const SensorImage image = decodeOrFail(makeFits(c.bitpix, {320, 240}, [&](long x, long y) {
    // The image is exactly the frame's size, so nothing is binned or shifted and sensor x, y is
    // frame column x, row y.
    return (x >= 100 && x < 110 && y >= 50 && y < 60) ? c.bright : c.background;
  }));
  FrameFitter fitter;
  FrameBuffer frame;
  fitter.fit(image, c.contrast, c.whiteBalance, frame);
  // The background must come out exact despite the bright square. A plain mean would fail: 100 of
  // 76800 pixels at 1160 would lift 1000 to about 1000.2.
  EXPECT_DOUBLE_EQ(fitter.background(), c.background);
  EXPECT_EQ(frame.at(0, 0), c.backgroundLevel);
  EXPECT_EQ(frame.at(239, 319), c.backgroundLevel);
  // Row first, then column: the middle of the square, which spans rows 50 to 59 and columns 100 to
  // 109.
  EXPECT_EQ(frame.at(55, 105), c.brightLevel);
}

// level = (wb - 128) / 8 + contrast / (200 x unitsPerLevel) x (value - background)
INSTANTIATE_TEST_SUITE_P(
    Settings, Levels,
    ::testing::Values(
        // 16-bit, defaults: background at 2.75 -> 3; 160 counts above: 2.75 + 10 -> 13.
        LevelCase{"u16_defaults", USHORT_IMG, 1000, 1160, 200, 150, 3, 13},
        // "+" on contrast brightens: 255 gives 160 x 255 / 3200 = 12.75 above.
        LevelCase{"u16_contrast255", USHORT_IMG, 1000, 1160, 255, 150, 3, 16},
        LevelCase{"u16_contrast100", USHORT_IMG, 1000, 1160, 100, 150, 3, 8},
        LevelCase{"u16_contrast0_flat", USHORT_IMG, 1000, 60000, 0, 150, 3, 3},
        // White balance moves everything: 128 puts the background at 0, 255 at 15.875.
        LevelCase{"u16_wb128", USHORT_IMG, 1000, 1160, 200, 128, 0, 10},
        LevelCase{"u16_wb255", USHORT_IMG, 1000, 1160, 200, 255, 16, 26},
        LevelCase{"u16_wb0_black", USHORT_IMG, 1000, 1160, 200, 0, 0, 0},
        // Clipped at the top.
        LevelCase{"u16_saturated", USHORT_IMG, 1000, 60000, 200, 150, 3, 63},
        // 8-bit data: one count a level at contrast 200.
        LevelCase{"u8_defaults", BYTE_IMG, 20, 45, 200, 150, 3, 28},
        // Signed 16-bit and 32-bit and float: 16 units a level, like unsigned 16-bit.
        LevelCase{"i16_negative_background", SHORT_IMG, -300, -140, 200, 150, 3, 13},
        LevelCase{"i32_defaults", LONG_IMG, 100000, 100160, 200, 150, 3, 13},
        LevelCase{"float_defaults", FLOAT_IMG, 2000.0, 2160.0, 200, 150, 3, 13},
        // Rounding: 8 counts at contrast 200 and wb 128 is 0.5 level: half away from zero.
        LevelCase{"u16_half_rounds_up", USHORT_IMG, 1000, 1008, 200, 128, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLevels, NothingOutside0To63EvenFromExtremeValues) {
  // Close to the largest float, so that float arithmetic on it overflows: the difference between
  // the two extremes is 6e38, beyond the float range, and an infinite result times contrast 0
  // would be NaN.
  const float huge = 3.0e38f;
  const SensorImage image = decodeOrFail(makeFits(FLOAT_IMG, {320, 240}, [&](long x, long y) {
    // Spreads the extremes, NaN, zero and an ordinary large value evenly along the diagonals. At
    // 320 x 240 the factor is 1, so each one reaches the level formula without being averaged with
    // its neighbours.
    switch ((x + y) % 5) {
      case 0:
        return static_cast<double>(huge);
      case 1:
        return -static_cast<double>(huge);
      case 2:
        return std::nan("");
      case 3:
        return 0.0;
      default:
        return 1.0e6;
    }
  }));
  // The settings go past 255 up to the 16-bit limit: a white balance of 65535 alone puts the black
  // level at about 8176, which must still be clipped.
  for (std::uint16_t contrast : {0, 200, 255, 65535}) {
    for (std::uint16_t wb : {0, 150, 255, 65535}) {
      FrameFitter fitter;
      FrameBuffer frame;
      fitter.fit(image, contrast, wb, frame);
      const auto highest = *std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels);
      EXPECT_LE(highest, 63) << contrast << " " << wb;
    }
  }
}

TEST(FrameLevels, PaddingIsBlackWhateverTheBlackLevel) {
  // Every pixel equals the background, so the whole image shows the black level and any difference
  // at its border is the padding's. It is placed at column 80, row 60 and ends at column 239, row
  // 179.
  const SensorImage image =
      decodeOrFail(makeFits(USHORT_IMG, {160, 120}, [](long, long) { return 5000.0; }));
  FrameFitter fitter;
  FrameBuffer frame;
  fitter.fit(image, 200, 255, frame);
  EXPECT_EQ(frame.at(0, 0), 0);
  EXPECT_EQ(frame.at(59, 79), 0);     // just outside, top left
  EXPECT_EQ(frame.at(60, 80), 16);    // the image's first pixel: the background at 15.875
  EXPECT_EQ(frame.at(179, 239), 16);  // its last
  EXPECT_EQ(frame.at(180, 240), 0);
}

// Binning takes the mean: a 4 x 4 block of 100 and 200 halves is 150.
TEST(FrameLevels, BinningAveragesEachBlock) {
  const SensorImage image = decodeOrFail(makeFits(USHORT_IMG, {1280, 960}, [](long x, long y) {
    // Sensor columns and rows 400 to 403 are exactly one block at factor 4, frame pixel (100,
    // 100). Its halves average to 1200; taking a single sensor pixel instead would give level 6 or
    // 19, not 13.
    if (x >= 400 && x < 404 && y >= 400 && y < 404) return x < 402 ? 1100.0 : 1300.0;
    return 1000.0;
  }));
  FrameFitter fitter;
  FrameBuffer frame;
  fitter.fit(image, 200, 128, frame);
  ASSERT_EQ(fitter.geometry().factor, 4);
  EXPECT_EQ(frame.at(100, 100), 13);  // 200 counts above: 12.5 -> 13
  // The neighbours to the right and above stay at the background, so the block's edges are where
  // the factor says and nothing spills over.
  EXPECT_EQ(frame.at(100, 101), 0);
  EXPECT_EQ(frame.at(99, 100), 0);
}

// The automatic white balance keeps working on these frames: a clipped star makes it step
// down until few enough pixels sit near the peak, a black picture makes it step up.
TEST(FrameLevels, AutomaticWhiteBalanceStillPushesTheStarsPeakTowardsItsGoal) {
  // A star wide enough that about 150 pixels of the window clip at 63 at wb 255.
  const SensorImage image =
      decodeOrFail(makeFits(USHORT_IMG, {320, 240}, starOn(1000, 1200, 160, 120, 5.0)));
  // The loop under test runs through this state: fit draws the frame with the current white
  // balance, and the measurement then changes it for the next fit.
  ProgramState state;
  state.camera.whiteBalance = 255;
  state.windowLeft = 110;
  state.windowTop = 70;
  MeasureCounters counters;
  FrameBuffer dark;
  FrameFitter fitter;
  FrameBuffer frame;
  fitter.fit(image, 200, state.camera.whiteBalance, frame);
  // The frame is measured twice before anything is checked, because the first measurement sets the
  // maxLevel that the second uses as its threshold.
  measureIntoState(frame, dark, MeasureFlags{false, false, true}, state, counters);
  fitter.fit(image, 200, state.camera.whiteBalance, frame);
  measureIntoState(frame, dark, MeasureFlags{false, false, true}, state, counters);
  ASSERT_GT(state.starPixels, 60) << "the star should start out clipped";
  // Captures the frame by reference, so the second call counts the pixels of the last frame
  // fitted, not of the first.
  auto clipped = [&frame] {
    return std::count(frame.data(), frame.data() + FrameBuffer::kPixels, std::uint8_t{63});
  };
  const auto clippedAtFirst = clipped();
  int steps = 0;
  // Each round refits with the white balance the last measurement left. The limit of 200 rounds
  // ends the loop if the count never comes down, and the checks below then fail instead of the
  // test hanging.
  while (state.starPixels > 60 && steps < 200) {
    fitter.fit(image, 200, state.camera.whiteBalance, frame);
    measureIntoState(frame, dark, MeasureFlags{false, false, true}, state, counters);
    ++steps;
  }
  EXPECT_LE(state.starPixels, 60);
  EXPECT_GE(state.starPixels, 10);
  EXPECT_LT(state.camera.whiteBalance, 255);
  EXPECT_LT(clipped(), clippedAtFirst);

  // From black: wb 0 shows nothing; the steps go up until the star shows.
  state.camera.whiteBalance = 0;
  // Drops the level left over from the bright frames, so that this part starts as if nothing had
  // been seen.
  state.maxLevel = 0;
  // Contrast 40 is what makes the picture black: the peak is 1200 x 40 / 3200 = 15 levels above a
  // background at -16, so still below 0. At contrast 200 it would be 75 levels above and the star
  // would show.
  fitter.fit(image, 40, state.camera.whiteBalance, frame);
  measureIntoState(frame, dark, MeasureFlags{false, false, true}, state, counters);
  EXPECT_EQ(state.camera.whiteBalance, 1);
}

// ---- Files that are not a usable grey image ----

std::vector<std::uint8_t> goodFile() {
  // Each pixel's value tells its place, so a swap of rows and columns or a shift shows: column 7
  // of row 5 is 112.
  return makeFits(USHORT_IMG, {64, 48}, [](long x, long y) { return 100.0 + x + y; });
}

struct BadCase {
  const char* name;
  // A plain function pointer, so the lambdas below can't capture anything; each file is built only
  // when its own test runs.
  std::vector<std::uint8_t> (*bytes)();
  const char* says;  // a part of the one-line reason
};
class BadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFile, IsRefusedWithOneLineAndLeavesNoImage) {
  const std::vector<std::uint8_t> bytes = GetParam().bytes();
  SensorImage image;
  image.width = 7;  // whatever was there before goes
  const FitsDecode decoded = decodeFits(bytes.data(), bytes.size(), image);
  EXPECT_FALSE(decoded.ok);
  EXPECT_NE(decoded.error.find(GetParam().says), std::string::npos) << decoded.error;
  EXPECT_EQ(decoded.error.find('\n'), std::string::npos);
  // A refused file must also clear the caller's image, so that an earlier frame can't be taken for
  // the new one.
  EXPECT_EQ(image.width, 0);
  EXPECT_TRUE(image.counts.empty());
  EXPECT_TRUE(image.values.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFile,
    ::testing::Values(
        BadCase{"empty", [] { return std::vector<std::uint8_t>{}; }, "empty FITS file"},
        BadCase{"notFits", [] { return std::vector<std::uint8_t>(4000, 'x'); }, "not a FITS file"},
        BadCase{"truncatedData",
                [] {
                  auto b = goodFile();
                  // Keeps the 2880-byte header block whole and 1000 of the 6144 bytes of pixels,
                  // so the header reads well and only the data runs out.
                  b.resize(2880 + 1000);
                  return b;
                },
                "cut short"},
        BadCase{"truncatedHeader",
                [] {
                  auto b = goodFile();
                  b.resize(1000);
                  return b;
                },
                "cut short"},
        BadCase{"colourCubeNaxis3",
                [] {
                  return makeFits(BYTE_IMG, {64, 48, 3}, [](long, long) { return 9.0; });
                },
                "3 axes (a colour"},
        BadCase{"noImageNaxis0",
                [] {
                  // A valid header with no axes and no extension after it, so there is nowhere
                  // else to look for an image.
                  return handMadeFits(
                      {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "0")},
                      0);
                },
                "no image"},
        BadCase{"oneAxis",
                [] {
                  return handMadeFits({fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"),
                                       fitsCard("NAXIS", "1"), fitsCard("NAXIS1", "100")},
                                      2880);
                },
                "1 axes"},
        BadCase{"zeroWidth",
                [] {
                  return handMadeFits(
                      {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "2"),
                       fitsCard("NAXIS1", "0"), fitsCard("NAXIS2", "240")},
                      0);
                },
                "is empty"},
        BadCase{"absurdDimensions",
                [] {
                  // The file is far too short as well, but the reason must be the dimensions: they
                  // have to be judged before the file's length, and before memory is reserved for
                  // 4 million million pixels.
                  return handMadeFits(
                      {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "2"),
                       fitsCard("NAXIS1", "2000000"), fitsCard("NAXIS2", "2000000")},
                      2880);
                },
                "beyond any sensor"},
        BadCase{"bigButNotThere",
                [] {
                  // These dimensions are plausible, so it is the length that must give the file
                  // away: 8000 x 8000 x 2 bytes is 128 million, against 2880 present.
                  return handMadeFits(
                      {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "2"),
                       fitsCard("NAXIS1", "8000"), fitsCard("NAXIS2", "8000")},
                      2880);
                },
                "cut short"},
        BadCase{"bitpix64",
                [] {
                  return makeFits(LONGLONG_IMG, {64, 48}, [](long, long) { return 1.0; });
                },
                "BITPIX 64"},
        BadCase{"bitpixMinus64",
                [] {
                  return makeFits(DOUBLE_IMG, {64, 48}, [](long, long) { return 1.0; });
                },
                "BITPIX -64"},
        BadCase{"bitpix12",
                [] {
                  // 12 is not a BITPIX value the FITS standard allows. The 5760 bytes of data
                  // would cover 64 x 48 pixels of 12 bits (4608 bytes), so a lack of data is not
                  // what is wrong here.
                  return handMadeFits(
                      {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "12"), fitsCard("NAXIS", "2"),
                       fitsCard("NAXIS1", "64"), fitsCard("NAXIS2", "48")},
                      2880 * 2);
                },
                "FITS"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pixels end up in one of two arrays, row by row at index y x width + x: counts for unsigned 8-bit
// and 16-bit data, values for the signed and float images here.
TEST(FitsDecode, KeepsWholeCountsAsIntegersAndEverythingElseAsFloats) {
  const SensorImage counts = decodeOrFail(goodFile());
  EXPECT_EQ(counts.counts.size(), 64u * 48u);
  EXPECT_TRUE(counts.values.empty());
  EXPECT_EQ(counts.counts[5 * 64 + 7], 112);
  EXPECT_EQ(counts.unitsPerLevel, 16.0);

  const SensorImage bytes =
      decodeOrFail(makeFits(BYTE_IMG, {4, 3}, [](long x, long y) { return 10.0 * x + y; }));
  EXPECT_EQ(bytes.counts.size(), 12u);
  // Column 3 of row 2: 10 x 3 + 2 = 32.
  EXPECT_EQ(bytes.counts[2 * 4 + 3], 32);
  EXPECT_EQ(bytes.unitsPerLevel, 1.0);

  const SensorImage signedShorts =
      decodeOrFail(makeFits(SHORT_IMG, {4, 3}, [](long x, long) { return -1000.0 * x; }));
  EXPECT_TRUE(signedShorts.counts.empty());
  ASSERT_EQ(signedShorts.values.size(), 12u);
  EXPECT_EQ(signedShorts.values[3], -3000.0f);

  const SensorImage normalised =
      decodeOrFail(makeFits(FLOAT_IMG, {4, 3}, [](long x, long) { return x / 4.0; }));
  ASSERT_EQ(normalised.values.size(), 12u);
  // Float data between 0 and 1 is stretched to the 16-bit range, so the same contrast settings
  // work for it: 2 / 4 becomes 32767.5.
  EXPECT_FLOAT_EQ(normalised.values[2], 0.5f * 65535.0f);
}

}  // namespace
}  // namespace astreval::testing
