// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure/fine_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/measure/synthetic_sky.h"

namespace astreval {
namespace {

struct CentreCase {
  std::string name;
  double cx, cy;  // in the image
  double sigma;   // of the star, pixels
  double total;   // of the star
  double noise;   // read noise, 1 sigma
  double perX, perY;
  double tolerance;  // pixels, per axis
};

class FineCentre : public ::testing::TestWithParam<CentreCase> {};

// The light's centre, found to a fraction of a pixel on a 16-bit image, in a 100 x 100
// rectangle that does not start at the image's corner.
TEST_P(FineCentre, FindsTheLightsCentre) {
  const CentreCase& c = GetParam();
  Synthetic image(400, 300, 1000.0);
  image.gradient(c.perX, c.perY);
  image.star(c.cx, c.cy, c.sigma, c.total);
  if (c.noise > 0) image.noise(c.noise, 11);
  const std::vector<std::uint16_t> counts = image.counts();
  const PixelView view{nullptr, counts.data(), nullptr, image.width, image.height};
  const PixelRect rect{150, 100, 100, 100};
  FineMeasure fine;
  const FineMeasurement m = fine.measure(view, rect);
  ASSERT_TRUE(m.found);
  EXPECT_NEAR(m.x, c.cx - rect.left, c.tolerance);
  EXPECT_NEAR(m.y, c.cy - rect.top, c.tolerance);
  EXPECT_FALSE(m.atEdge);
  // Nearly all of the light is above a low threshold: the mass is the star's signal.
  EXPECT_NEAR(m.mass, c.total, 0.1 * c.total);
}

INSTANTIATE_TEST_SUITE_P(
    Stars, FineCentre,
    ::testing::Values(CentreCase{"Quarter", 200.25, 150.75, 1.5, 20000, 0, 0, 0, 0.02},
                      CentreCase{"Third", 187.33, 131.66, 2.0, 20000, 0, 0, 0, 0.02},
                      CentreCase{"Half", 210.5, 160.5, 1.2, 20000, 0, 0, 0, 0.02},
                      CentreCase{"Noisy", 199.8, 149.1, 1.6, 20000, 5, 0, 0, 0.08},
                      CentreCase{"SteepGradientX", 201.4, 148.3, 1.6, 20000, 3, 4.0, 0, 0.08},
                      CentreCase{"SteepGradientXY", 197.7, 152.6, 1.6, 20000, 3, -3.0, 5.0, 0.08},
                      CentreCase{"Wide", 203.2, 146.9, 4.0, 80000, 5, 1.0, 1.0, 0.1}),
    [](const auto& info) { return info.param.name; });

// The 320 x 240 frame's levels: a star between pixels is placed between them.
TEST(FineMeasure, SubPixelOnTheFramesLevels) {
  struct Row {
    double cx, cy;
  };
  for (const Row& r : {Row{160.2, 120.7}, Row{140.5, 100.5}, Row{175.9, 131.4}}) {
    Synthetic image(FrameBuffer::kColumns, FrameBuffer::kRows, 4.0);
    image.star(r.cx, r.cy, 1.4, 500.0);
    const FrameBuffer frame = image.frame();
    FineMeasure fine;
    const FineMeasurement m = fine.measure(PixelView::of(frame), PixelRect{110, 70, 100, 100});
    ASSERT_TRUE(m.found);
    EXPECT_NEAR(m.x, r.cx - 110, 0.08) << r.cx;
    EXPECT_NEAR(m.y, r.cy - 70, 0.08) << r.cy;
  }
}

struct DefectCase {
  std::string name;
  bool hotPixel;
  bool hotColumn;
  bool useMap;  // the dark's bad-pixel map, else the 3 x 3 median rule
};

class FineDefects : public ::testing::TestWithParam<DefectCase> {};

// A hot pixel and a hot column brighter than the star: the star is still the one found,
// where it is, by the median rule and by the dark's map alike.
TEST_P(FineDefects, HotPixelsDoNotTakeTheStar) {
  const DefectCase& c = GetParam();
  const double cx = 200.3, cy = 151.6;
  Synthetic image(400, 300, 500.0);
  Synthetic dark(400, 300, 500.0);
  image.star(cx, cy, 1.6, 8000.0);
  image.noise(4.0, 3);
  dark.noise(4.0, 5);
  if (c.hotPixel) {
    image.at(230, 170) += 20000;
    dark.at(230, 170) += 20000;
  }
  if (c.hotColumn) {
    for (int y = 0; y < image.height; ++y) {
      image.at(178, y) += 3000;
      dark.at(178, y) += 3000;
    }
  }
  const std::vector<std::uint16_t> counts = image.counts();
  const std::vector<std::uint16_t> darkCounts = dark.counts();
  const PixelView view{nullptr, counts.data(), nullptr, image.width, image.height};
  const BadPixelMap map(PixelView{nullptr, darkCounts.data(), nullptr, dark.width, dark.height});
  if (c.useMap) {
    EXPECT_EQ(map.bad(230, 170), c.hotPixel);
    EXPECT_EQ(map.bad(178, 10), c.hotColumn);
    EXPECT_FALSE(map.bad(200, 151));
  }
  FineMeasure fine;
  const FineMeasurement m =
      fine.measure(view, PixelRect{150, 100, 100, 100}, c.useMap ? &map : nullptr);
  ASSERT_TRUE(m.found);
  EXPECT_NEAR(m.x, cx - 150, 0.1);
  EXPECT_NEAR(m.y, cy - 100, 0.1);
  EXPECT_GT(m.hotPixels, 0);
  EXPECT_NEAR(m.mass, 8000.0, 800.0);  // no hot signal in it
}

INSTANTIATE_TEST_SUITE_P(Cases, FineDefects,
                         ::testing::Values(DefectCase{"HotPixelMedian", true, false, false},
                                           DefectCase{"HotColumnMedian", false, true, false},
                                           DefectCase{"BothMedian", true, true, false},
                                           DefectCase{"HotPixelMap", true, false, true},
                                           DefectCase{"HotColumnMap", false, true, true},
                                           DefectCase{"BothMap", true, true, true}),
                         [](const auto& info) { return info.param.name; });

// Hot pixels alone, with no star: nothing is found (the whole-pixel rule took the column).
TEST(FineMeasure, HotColumnAloneIsNoStar) {
  Synthetic image(FrameBuffer::kColumns, FrameBuffer::kRows, 3.0);
  for (int y = 0; y < image.height; ++y) image.at(150, y) = 60;
  image.at(180, 100) = 63;
  const FrameBuffer frame = image.frame();
  FineMeasure fine;
  const FineMeasurement m = fine.measure(PixelView::of(frame), PixelRect{110, 70, 100, 100});
  EXPECT_FALSE(m.found);
  EXPECT_GT(m.hotPixels, 100);
}

TEST(FineMeasure, FlatWindowIsNoStar) {
  Synthetic image(300, 300, 800.0);
  image.noise(6.0, 9);
  const std::vector<std::uint16_t> counts = image.counts();
  FineMeasure fine;
  const FineMeasurement m = fine.measure(PixelView{nullptr, counts.data(), nullptr, 300, 300},
                                         PixelRect{50, 50, 200, 200});
  // Noise alone may make a lone candidate or two, never a star worth guiding on.
  if (m.found) {
    EXPECT_LT(m.snr, 6.0);
  }
  EXPECT_NEAR(m.background, 800.0, 1.0);
  EXPECT_NEAR(m.noise, 6.0, 0.6);
}

// The signal-to-noise ratio falls as the noise grows, in proportion.
TEST(FineMeasure, SnrFollowsTheNoise) {
  double previous = 0.0;
  for (const double noise : {40.0, 20.0, 10.0}) {
    Synthetic image(200, 200, 1000.0);
    image.star(100.4, 99.6, 1.5, 20000.0);
    image.noise(noise, 21);
    const std::vector<std::uint16_t> counts = image.counts();
    FineMeasure fine;
    const FineMeasurement m = fine.measure(PixelView{nullptr, counts.data(), nullptr, 200, 200},
                                           PixelRect{50, 50, 100, 100});
    ASSERT_TRUE(m.found);
    EXPECT_NEAR(m.noise, noise, 0.15 * noise);
    EXPECT_GT(m.snr, previous * 1.3) << noise;
    previous = m.snr;
  }
}

// A star whose light reaches the rectangle's edge is said to be there; the position is
// still measured in the rectangle's own coordinates when it reaches past the image.
TEST(FineMeasure, EdgeAndClippedRectangle) {
  Synthetic image(200, 200, 100.0);
  image.star(101.0, 150.0, 1.5, 20000.0);
  image.star(8.5, 40.2, 1.5, 20000.0);
  const std::vector<std::uint16_t> counts = image.counts();
  const PixelView view{nullptr, counts.data(), nullptr, 200, 200};
  FineMeasure fine;
  const FineMeasurement edge = fine.measure(view, PixelRect{100, 100, 100, 100});
  ASSERT_TRUE(edge.found);
  EXPECT_TRUE(edge.atEdge);
  // Reaching 30 pixels past the left edge: the star at image column 8.5 is at 38.5 here.
  const FineMeasurement clipped = fine.measure(view, PixelRect{-30, 0, 100, 100});
  ASSERT_TRUE(clipped.found);
  EXPECT_FALSE(clipped.atEdge);
  EXPECT_NEAR(clipped.x, 38.5, 0.05);
  EXPECT_NEAR(clipped.y, 40.2, 0.05);
  // Entirely outside, or too small: nothing.
  EXPECT_FALSE(fine.measure(view, PixelRect{300, 0, 100, 100}).found);
  EXPECT_FALSE(fine.measure(view, PixelRect{196, 0, 100, 100}).found);
}

// Float images (a driver's -32 BITPIX) measure as their counts do.
TEST(FineMeasure, FloatValuesAsCounts) {
  Synthetic image(200, 200, 100.0);
  image.star(97.3, 102.8, 1.7, 20000.0);
  image.noise(3.0, 4);
  std::vector<float> values(image.values.begin(), image.values.end());
  values[5 * 200 + 5] = std::nanf("");
  FineMeasure fine;
  const FineMeasurement m = fine.measure(PixelView{nullptr, nullptr, values.data(), 200, 200},
                                         PixelRect{50, 50, 100, 100});
  ASSERT_TRUE(m.found);
  EXPECT_NEAR(m.x, 47.3, 0.08);
  EXPECT_NEAR(m.y, 52.8, 0.08);
}

// The brightest star of two wins, whatever the scan order meets first.
TEST(FineMeasure, BrightestOfTwoStars) {
  Synthetic image(200, 200, 100.0);
  image.star(70.0, 60.0, 1.5, 5000.0);
  image.star(120.2, 130.7, 1.5, 15000.0);
  const std::vector<std::uint16_t> counts = image.counts();
  FineMeasure fine;
  const FineMeasurement m = fine.measure(PixelView{nullptr, counts.data(), nullptr, 200, 200},
                                         PixelRect{50, 50, 100, 100});
  ASSERT_TRUE(m.found);
  EXPECT_NEAR(m.x, 70.2, 0.05);
  EXPECT_NEAR(m.y, 80.7, 0.05);
}

}  // namespace
}  // namespace astreval
