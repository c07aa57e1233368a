// SPDX-License-Identifier: GPL-3.0-or-later
// The part of a sensor image kept for the fine measurement once a frame is measured: it
// holds the pixels under the tracking window and no others, it measures exactly as the
// whole image does there, and it says so when a window it does not cover asks for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "measure/fine_measure.h"

namespace astreval {
namespace {

// A sky of uneven background (so that a pixel taken from the wrong place shows), a
// Gaussian star at (sx, sy) and a hot pixel beside it.
SensorImage skyImage(int width, int height, double sx, double sy, bool counts) {
  SensorImage image;
  image.width = width;
  image.height = height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (counts) {
    image.counts.resize(n);
  } else {
    image.values.resize(n);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = x - sx;
      const double dy = y - sy;
      double v = 900.0 + 0.3 * x + 0.2 * y + ((x * 7919 + y * 104729) % 61);
      v += 30000.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * 2.2 * 2.2));
      if (x == static_cast<int>(sx) + 9 && y == static_cast<int>(sy)) v += 20000.0;
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x);
      if (counts) {
        image.counts[i] = static_cast<std::uint16_t>(std::lround(v));
      } else {
        image.values[i] = static_cast<float>(v * 0.37);
      }
    }
  }
  return image;
}

void expectSame(const FineMeasurement& a, const FineMeasurement& b) {
  EXPECT_EQ(a.found, b.found);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.mass, b.mass);
  EXPECT_EQ(a.snr, b.snr);
  EXPECT_EQ(a.background, b.background);
  EXPECT_EQ(a.noise, b.noise);
  EXPECT_EQ(a.peak, b.peak);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.hotPixels, b.hotPixels);
  EXPECT_EQ(a.atEdge, b.atEdge);
}

FineMeasurement measureWhole(const SensorImage& image, const PixelRect& rect) {
  const std::optional<SensorPixels> pixels = sensorPixelsUnder(image, rect);
  EXPECT_TRUE(pixels.has_value());
  return pixels ? FineMeasure().measure(pixels->view, pixels->rect) : FineMeasurement{};
}

struct PartCase {
  const char* name;
  int width, height;          // the sensor
  int windowLeft, windowTop;  // the tracking window, frame pixels
  double starDx, starDy;      // the star from the window's centre, sensor pixels
  bool counts;                // 16-bit counts, or float values
};
class SensorPart : public ::testing::TestWithParam<PartCase> {};

// 1024 x 512 is binned 3 x 3 and cropped 10 binned columns each side; 600 x 300 is binned
// 2 x 2 and padded, so that windows at the frame's edges reach past the sensor's.
TEST_P(SensorPart, MeasuresAsTheWholeImageUnderTheWindowAndHoldsNoMore) {
  const PartCase& c = GetParam();
  const FrameGeometry g = frameGeometryOf(c.width, c.height);
  const PixelRect rect = sensorRectOf(g, c.windowLeft, c.windowTop, 100);
  const double sx = rect.left + rect.width / 2.0 + c.starDx;
  const double sy = rect.top + rect.height / 2.0 + c.starDy;
  const SensorImage image = skyImage(c.width, c.height, sx, sy, c.counts);
  const FineMeasurement whole = measureWhole(image, rect);
  ASSERT_TRUE(whole.found);

  const SensorImage part = partOf(image, rect);
  EXPECT_FALSE(part.whole());
  EXPECT_EQ(part.width, c.width);
  EXPECT_EQ(part.height, c.height);
  const int x0 = std::max(rect.left, 0);
  const int y0 = std::max(rect.top, 0);
  const int x1 = std::min(rect.left + rect.width, c.width);
  const int y1 = std::min(rect.top + rect.height, c.height);
  EXPECT_EQ(part.partLeft, x0);
  EXPECT_EQ(part.partTop, y0);
  EXPECT_EQ(part.partWidth, x1 - x0);
  EXPECT_EQ(part.partHeight, y1 - y0);
  const std::size_t held = static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(y1 - y0);
  if (c.counts) {
    EXPECT_EQ(part.counts.size(), held);
    EXPECT_LE(part.counts.bytesHeld(), 2 * held);
    EXPECT_TRUE(part.values.empty());
  } else {
    EXPECT_EQ(part.values.size(), held);
    EXPECT_TRUE(part.counts.empty());
  }

  const std::optional<SensorPixels> pixels = sensorPixelsUnder(part, rect);
  ASSERT_TRUE(pixels.has_value());
  expectSame(FineMeasure().measure(pixels->view, pixels->rect), whole);
  // A smaller square inside the part measures as the whole image there too.
  const PixelRect inner{rect.left + 10, rect.top + 10, rect.width - 20, rect.height - 20};
  const std::optional<SensorPixels> inside = sensorPixelsUnder(part, inner);
  ASSERT_TRUE(inside.has_value());
  expectSame(FineMeasure().measure(inside->view, inside->rect), measureWhole(image, inner));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SensorPart,
    ::testing::Values(PartCase{"Middle", 1024, 512, 110, 70, 0.4, -0.3, true},
                      PartCase{"MiddleFloat", 1024, 512, 110, 70, -7.6, 11.2, false},
                      PartCase{"TopLeftPastTheTop", 1024, 512, 0, 0, 3.3, 60.5, true},
                      PartCase{"BottomRightPastTheBottom", 1024, 512, 220, 140, -20.2, -80.7, true},
                      PartCase{"PaddedPastLeftAndTop", 600, 300, 0, 0, 40.1, 70.9, true},
                      PartCase{"PaddedPastRightAndBottomFloat", 600, 300, 220, 140, -35.5, -60.2,
                               false}),
    [](const ::testing::TestParamInfo<PartCase>& info) { return std::string(info.param.name); });

// A window moved off the part asks for pixels it does not hold: none are given (rather than
// a measurement of the part's corner), and the part is never fitted as a frame.
TEST(SensorPart, AWindowMovedOffThePartGetsNothingAndThePartIsNotFitted) {
  const FrameGeometry g = frameGeometryOf(1024, 512);
  const PixelRect measured = sensorRectOf(g, 110, 70, 100);
  const SensorImage image = skyImage(1024, 512, measured.left + 150.0, measured.top + 150.0, true);
  const SensorImage part = partOf(image, measured);
  for (const auto& [left, top] :
       {std::pair{111, 70}, std::pair{110, 69}, std::pair{0, 0}, std::pair{200, 120}}) {
    EXPECT_FALSE(sensorPixelsUnder(part, sensorRectOf(g, left, top, 100)).has_value())
        << left << ", " << top;
  }
  // The whole of a window that lies off the sensor altogether is held: there is nothing.
  EXPECT_TRUE(sensorPixelsUnder(part, PixelRect{2000, 0, 300, 300}).has_value());

  FrameFitter fitter;
  FrameBuffer frame;
  frame.fill(7);
  fitter.fit(part, 200, 150, frame);
  EXPECT_EQ(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels), 0);
  // A square that covers the whole image keeps all of it, as a whole image.
  const SensorImage all = partOf(image, PixelRect{-5, -5, 2000, 2000});
  EXPECT_TRUE(all.whole());
  EXPECT_TRUE(all.counts == image.counts);
}

}  // namespace
}  // namespace astreval
