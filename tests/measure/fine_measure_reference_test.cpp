// SPDX-License-Identifier: GPL-3.0-or-later
// The fine measurement against a plain reference that follows its rules one pixel at a
// time, with no shortcut: every pixel tested against its threshold, every candidate's 3 x 3
// median sorted out, the star's pixels found by a flood fill. The program's measurement
// skips blocks of background, judges hot pixels while their rows are in the cache and joins
// touching pixels as it goes; on every image of the table it must give the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "measure/fine_measure.h"
#include "tests/measure/synthetic_sky.h"

namespace astreval {
namespace {

// The element a sort would put in the middle (the upper one of an even count); 0 of none.
double middleOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double pixelValue(const PixelView& image, int x, int y) {
  const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x);
  if (image.levels != nullptr) return image.levels[i];
  if (image.counts != nullptr) return image.counts[i];
  return image.values[i];
}

FineMeasurement referenceMeasure(const PixelView& image, const PixelRect& rect,
                                 const BadPixelMap* map) {
  FineMeasurement out;
  if (image.empty()) return out;
  if (map != nullptr && (map->width() != image.width || map->height() != image.height))
    map = nullptr;
  const int x0 = std::max(rect.left, 0);
  const int y0 = std::max(rect.top, 0);
  const int w = std::min(rect.left + rect.width, image.width) - x0;
  const int h = std::min(rect.top + rect.height, image.height) - y0;
  if (w < 5 || h < 5) return out;
  const auto bad = [&](int u, int v) { return map != nullptr && map->bad(x0 + u, y0 + v); };
  const auto value = [&](int u, int v) { return pixelValue(image, x0 + u, y0 + v); };
  const auto usable = [&](int u, int v) { return !bad(u, v) && std::isfinite(value(u, v)); };

  // The edge's four sides (the corners with the columns), their medians, the plane.
  std::vector<double> sides[4];
  std::vector<double> edge;
  const auto take = [&](int side, int u, int v) {
    if (!usable(u, v)) return;
    sides[side].push_back(value(u, v));
    edge.push_back(value(u, v));
  };
  for (int v = 0; v < h; ++v) take(0, 0, v);
  for (int v = 0; v < h; ++v) take(1, w - 1, v);
  for (int u = 1; u < w - 1; ++u) take(2, u, 0);
  for (int u = 1; u < w - 1; ++u) take(3, u, h - 1);
  const double level = middleOf(edge);
  const double gx = (middleOf(sides[1]) - middleOf(sides[0])) / (w - 1);
  const double gy = (middleOf(sides[3]) - middleOf(sides[2])) / (h - 1);
  const auto background = [&](int u, int v) {
    return level + gx * (u - (w - 1) / 2.0) + gy * (v - (h - 1) / 2.0);
  };
  std::vector<double> deviations;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u)
      if ((u == 0 || v == 0 || u == w - 1 || v == h - 1) && usable(u, v))
        deviations.push_back(std::fabs(value(u, v) - background(u, v)));
  const double noise = std::max(1.4826 * middleOf(deviations), 0.5);
  out.background = level;
  out.noise = noise;
  const double threshold = 3.0 * noise;

  // Every pixel above the threshold is a candidate; a quarter of the rectangle is no star.
  std::vector<double> signal(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0);
  std::vector<char> candidate(signal.size(), 0);
  const auto at = [&](int u, int v) {
    return static_cast<std::size_t>(v) * static_cast<std::size_t>(w) + static_cast<std::size_t>(u);
  };
  std::size_t count = 0;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double s = value(u, v) - background(u, v);
      if (s > threshold) {
        candidate[at(u, v)] = 1;
        signal[at(u, v)] = s;
        ++count;
      }
    }
  }
  if (count > signal.size() / 4) return out;

  // Each candidate against the median of its 3 x 3 neighbourhood, or the map's word.
  std::vector<char> star(signal.size(), 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      if (!candidate[at(u, v)]) continue;
      double s = signal[at(u, v)];
      if (map == nullptr || bad(u, v)) {
        std::vector<double> around;
        for (int vv = v - 1; vv <= v + 1; ++vv)
          for (int uu = u - 1; uu <= u + 1; ++uu)
            if (uu >= 0 && vv >= 0 && uu < w && vv < h && !bad(uu, vv) &&
                std::isfinite(value(uu, vv)))
              around.push_back(value(uu, vv));
        const double medianSignal = around.empty() ? 0.0 : middleOf(around) - background(u, v);
        if (map != nullptr || s > 4.0 * std::max(medianSignal, 0.0) + 5.0 * noise) {
          ++out.hotPixels;
          s = medianSignal;
        }
      }
      signal[at(u, v)] = s;
      star[at(u, v)] = s > threshold;
    }
  }

  // The brightest 3 x 3 sum of star pixels, the first one met in scan order on a tie.
  double best = -1.0;
  int peakU = -1, peakV = -1;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      if (!star[at(u, v)]) continue;
      double sum = 0.0;
      for (int vv = std::max(v - 1, 0); vv <= std::min(v + 1, h - 1); ++vv)
        for (int uu = std::max(u - 1, 0); uu <= std::min(u + 1, w - 1); ++uu)
          if (star[at(uu, vv)]) sum += signal[at(uu, vv)];
      if (sum > best) {
        best = sum;
        peakU = u;
        peakV = v;
      }
    }
  }
  if (peakU < 0) return out;

  // The star pixels that touch the peak's, side or corner, and their centroid.
  std::vector<char> seen(signal.size(), 0);
  std::vector<std::pair<int, int>> todo{{peakU, peakV}};
  seen[at(peakU, peakV)] = 1;
  double sum = 0.0, sumU = 0.0, sumV = 0.0;
  while (!todo.empty()) {
    const auto [u, v] = todo.back();
    todo.pop_back();
    const double s = signal[at(u, v)];
    sum += s;
    sumU += s * u;
    sumV += s * v;
    out.peak = std::max(out.peak, s);
    ++out.pixels;
    if (u == 0 || v == 0 || u == w - 1 || v == h - 1) out.atEdge = true;
    for (int vv = v - 1; vv <= v + 1; ++vv) {
      for (int uu = u - 1; uu <= u + 1; ++uu) {
        if (uu < 0 || vv < 0 || uu >= w || vv >= h) continue;
        if (!star[at(uu, vv)] || seen[at(uu, vv)]) continue;
        seen[at(uu, vv)] = 1;
        todo.emplace_back(uu, vv);
      }
    }
  }
  out.found = true;
  out.x = sumU / sum + (x0 - rect.left);
  out.y = sumV / sum + (y0 - rect.top);
  out.mass = sum;
  out.snr = sum / (noise * std::sqrt(static_cast<double>(out.pixels)));
  return out;
}

// One image of the table: its pixels in one of the three kinds, the rectangle measured, and
// a dark frame's map where the case has one.
struct Scene {
  std::vector<std::uint8_t> levels;
  std::vector<std::uint16_t> counts;
  std::vector<float> values;
  int width = 0;
  int height = 0;
  PixelRect rect;
  std::unique_ptr<BadPixelMap> map;

  PixelView view() const {
    return PixelView{levels.empty() ? nullptr : levels.data(),
                     counts.empty() ? nullptr : counts.data(),
                     values.empty() ? nullptr : values.data(), width, height};
  }
};

struct SceneCase {
  std::string name;
  std::function<void(Scene&)> make;
};

void PrintTo(const SceneCase& c, std::ostream* os) {
  *os << c.name;
}

void setCounts(Scene& scene, const Synthetic& image, const PixelRect& rect) {
  scene.counts = image.counts();
  scene.width = image.width;
  scene.height = image.height;
  scene.rect = rect;
}

// A sensor's star with hot pixels of every sort around it: single ones at full scale, a
// hot column, a pair side by side.
Synthetic hotSky(int width, int height, int cx, int cy) {
  Synthetic image(width, height, 1500.0);
  image.star(cx + 0.3, cy + 0.6, 3.0, 600000.0);
  image.noise(40.0, 77);
  std::mt19937 random(8);
  for (int i = 0; i < 60; ++i)
    image.at(static_cast<int>(random() % width), static_cast<int>(random() % height)) = 65535;
  for (int y = 0; y < height; ++y) image.at(width / 3, y) += 4000;
  image.at(cx + 12, cy - 9) = 30000;
  image.at(cx + 13, cy - 9) = 30000;
  return image;
}

const SceneCase kScenes[] = {
    {"SensorRegionWithHotPixels",
     [](Scene& s) {
       setCounts(s, hotSky(700, 600, 351, 297), PixelRect{25, 20, 650, 560});
     }},
    // As large as a sensor's region under the tracking window, a side of more than a
    // thousand pixels.
    {"WholeSensorRegion",
     [](Scene& s) {
       Synthetic image = hotSky(1400, 1350, 703, 641);
       image.gradient(0.05, -0.08);
       setCounts(s, image, PixelRect{60, 20, 1300, 1300});
     }},
    {"HotPixelsByTheDarksMap",
     [](Scene& s) {
       Synthetic dark(400, 300, 1500.0);
       dark.noise(40.0, 12);
       Synthetic image = hotSky(400, 300, 201, 149);
       std::mt19937 random(8);  // the same hot pixels and column in the dark
       for (int i = 0; i < 60; ++i)
         dark.at(static_cast<int>(random() % 400), static_cast<int>(random() % 300)) = 65535;
       for (int y = 0; y < 300; ++y) dark.at(400 / 3, y) += 4000;
       setCounts(s, image, PixelRect{100, 50, 200, 200});
       const std::vector<std::uint16_t> darkCounts = dark.counts();
       s.map = std::make_unique<BadPixelMap>(
           PixelView{nullptr, darkCounts.data(), nullptr, dark.width, dark.height});
     }},
    {"StarAtTheEdge",
     [](Scene& s) {
       Synthetic image(300, 200, 800.0);
       image.star(149.0, 51.5, 2.0, 50000.0);
       image.noise(10.0, 3);
       setCounts(s, image, PixelRect{150, 30, 101, 77});
     }},
    {"StarInTheCorner",
     [](Scene& s) {
       Synthetic image(300, 200, 800.0);
       image.star(0.4, 0.7, 1.5, 30000.0);
       image.noise(10.0, 4);
       setCounts(s, image, PixelRect{-40, -25, 100, 100});
     }},
    {"SaturatedStar",
     [](Scene& s) {
       Synthetic image(400, 300, 2000.0);
       image.star(203.7, 148.1, 2.5, 3.0e6);  // its core clipped at 65535
       image.noise(30.0, 5);
       setCounts(s, image, PixelRect{137, 83, 131, 133});
     }},
    {"NoStar",
     [](Scene& s) {
       Synthetic image(300, 300, 800.0);
       image.noise(6.0, 9);
       setCounts(s, image, PixelRect{50, 50, 200, 200});
     }},
    {"NoiseOnAGradient",
     [](Scene& s) {
       Synthetic image(500, 400, 3000.0);
       image.gradient(-3.5, 2.25);
       image.noise(25.0, 10);
       setCounts(s, image, PixelRect{33, 41, 413, 297});
     }},
    // The plane falls below zero in a corner, where the image is clipped at 0 and where no
    // pixel of a whole-number image can be set aside by its value alone.
    {"PlaneBelowZero",
     [](Scene& s) {
       Synthetic image(200, 200, 70.0);
       image.gradient(-0.2, -0.2);
       image.star(60.3, 70.8, 1.8, 20000.0);
       image.star(185.6, 181.2, 1.5, 3000.0);
       image.noise(0.3, 6);
       setCounts(s, image, PixelRect{0, 0, 200, 200});
     }},
    {"TwoStarsAndACloud",
     [](Scene& s) {
       Synthetic image(300, 300, 500.0);
       image.star(90.2, 110.9, 2.0, 30000.0);
       image.star(170.6, 160.1, 2.4, 45000.0);
       image.star(150.0, 100.0, 25.0, 2.0e5);  // a faint glow over a wide patch
       image.noise(8.0, 13);
       setCounts(s, image, PixelRect{40, 50, 210, 190});
     }},
    {"FloodedWithLight",
     [](Scene& s) {
       Synthetic image(200, 200, 500.0);
       image.star(100.0, 100.0, 40.0, 5.0e7);
       image.noise(5.0, 14);
       setCounts(s, image, PixelRect{50, 50, 100, 100});
     }},
    {"FramesLevels",
     [](Scene& s) {
       Synthetic image(FrameBuffer::kColumns, FrameBuffer::kRows, 8.0);
       image.star(157.3, 122.8, 2.2, 20000.0);
       image.noise(2.5, 15);
       std::mt19937 random(5);
       for (int i = 0; i < 12; ++i)
         image.at(static_cast<int>(random() % 320), static_cast<int>(random() % 240)) = 63;
       for (int y = 0; y < FrameBuffer::kRows; ++y) image.at(180, y) = 60;
       const FrameBuffer frame = image.frame();
       s.levels.assign(frame.data(), frame.data() + FrameBuffer::kPixels);
       s.width = FrameBuffer::kColumns;
       s.height = FrameBuffer::kRows;
       s.rect = PixelRect{110, 70, 100, 100};
     }},
    {"FloatValuesWithGaps",
     [](Scene& s) {
       Synthetic image(250, 220, -20.0);  // a dark-subtracted frame, below zero
       image.star(121.4, 98.3, 1.7, 15000.0);
       image.noise(3.0, 16);
       s.values.assign(image.values.begin(), image.values.end());
       s.values[100 * 250 + 117] = std::numeric_limits<float>::quiet_NaN();
       s.values[60 * 250 + 70] = std::numeric_limits<float>::infinity();
       s.values[30 * 250 + 30] = std::numeric_limits<float>::quiet_NaN();  // on the edge
       s.width = image.width;
       s.height = image.height;
       s.rect = PixelRect{30, 30, 181, 150};
     }},
};

class FineAgainstReference : public ::testing::TestWithParam<SceneCase> {};

TEST_P(FineAgainstReference, SameAnswer) {
  Scene scene;
  GetParam().make(scene);
  const FineMeasurement expected = referenceMeasure(scene.view(), scene.rect, scene.map.get());
  FineMeasure fine;
  // Twice with the same measurement: what it keeps from one call must not leak into the next.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const FineMeasurement m = fine.measure(scene.view(), scene.rect, scene.map.get());
    ASSERT_EQ(m.found, expected.found);
    EXPECT_EQ(m.pixels, expected.pixels);
    EXPECT_EQ(m.hotPixels, expected.hotPixels);
    EXPECT_EQ(m.atEdge, expected.atEdge);
    const double relative = 1e-6;  // the measurement keeps each pixel's signal in a float
    EXPECT_NEAR(m.background, expected.background, relative * std::fabs(expected.background));
    EXPECT_NEAR(m.noise, expected.noise, relative * expected.noise);
    EXPECT_NEAR(m.x, expected.x, 1e-6);
    EXPECT_NEAR(m.y, expected.y, 1e-6);
    EXPECT_NEAR(m.mass, expected.mass, relative * std::fabs(expected.mass));
    EXPECT_NEAR(m.snr, expected.snr, relative * std::fabs(expected.snr));
    EXPECT_NEAR(m.peak, expected.peak, relative * std::fabs(expected.peak));
    // Measured between two other images: nothing of them stays either.
    const Synthetic other = hotSky(64, 64, 30, 31);
    const std::vector<std::uint16_t> counts = other.counts();
    fine.measure(PixelView{nullptr, counts.data(), nullptr, 64, 64}, PixelRect{0, 0, 64, 64});
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FineAgainstReference, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return info.param.name; });

// Random images of every size around the blocks the measurement reads at once, on
// rectangles that start anywhere: stars, hot pixels, steep gradients, all three kinds.
TEST(FineAgainstReference, RandomImages) {
  std::mt19937 random(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FineMeasure fine;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int width = 5 + static_cast<int>(random() % 150);
    const int height = 5 + static_cast<int>(random() % 90);
    const double noise = 0.5 + 20.0 * unit(random);
    Synthetic image(width, height, 200.0 * unit(random));
    image.gradient(8.0 * (unit(random) - 0.5), 8.0 * (unit(random) - 0.5));
    for (int k = static_cast<int>(random() % 3); k > 0; --k)
      image.star(width * unit(random), height * unit(random), 0.7 + 3.0 * unit(random),
                 40000.0 * unit(random));
    image.noise(noise, static_cast<unsigned>(random()));
    for (int k = static_cast<int>(random() % 6); k > 0; --k)
      image.at(static_cast<int>(random() % width), static_cast<int>(random() % height)) +=
          5000.0 * unit(random);
    Scene scene;
    scene.width = width;
    scene.height = height;
    const int kind = static_cast<int>(random() % 3);
    if (kind == 0) {
      scene.counts = image.counts();
    } else if (kind == 1) {
      scene.values.assign(image.values.begin(), image.values.end());
    } else {
      for (const double v : image.values)
        scene.levels.push_back(
            static_cast<std::uint8_t>(std::clamp(std::lround(v / 8.0), 0L, 255L)));
    }
    const int left = static_cast<int>(random() % width) - width / 4;
    const int top = static_cast<int>(random() % height) - height / 4;
    scene.rect = PixelRect{left, top, 5 + static_cast<int>(random() % width),
                           5 + static_cast<int>(random() % height)};
    const FineMeasurement expected = referenceMeasure(scene.view(), scene.rect, nullptr);
    const FineMeasurement m = fine.measure(scene.view(), scene.rect);
    ASSERT_EQ(m.found, expected.found);
    EXPECT_EQ(m.pixels, expected.pixels);
    EXPECT_EQ(m.hotPixels, expected.hotPixels);
    EXPECT_NEAR(m.noise, expected.noise, 1e-6 * expected.noise);
    EXPECT_NEAR(m.x, expected.x, 1e-6);
    EXPECT_NEAR(m.y, expected.y, 1e-6);
    EXPECT_NEAR(m.mass, expected.mass, 1e-6 * std::fabs(expected.mass) + 1e-9);
  }
}

}  // namespace
}  // namespace astreval
