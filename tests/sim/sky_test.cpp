// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace astreval {
namespace {

constexpr int kColumns = FrameBuffer::kColumns;

// Light-weighted centre of the pixels above the background within radius of (x, y).
Sky::Point centroid(const FrameBuffer& frame, double x, double y, int radius, double background) {
  double sum = 0, sx = 0, sy = 0;
  for (int r = static_cast<int>(y) - radius; r <= static_cast<int>(y) + radius; ++r) {
    for (int c = static_cast<int>(x) - radius; c <= static_cast<int>(x) + radius; ++c) {
      const double w = std::max(0.0, frame.at(r, c) - background);
      sum += w;
      sx += w * c;
      sy += w * r;
    }
  }
  return {sx / sum, sy / sum};
}

double median(const FrameBuffer& frame) {
  std::vector<std::uint8_t> v(frame.data(), frame.data() + FrameBuffer::kPixels);
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A short exposure keeps the star unsaturated, so its centre of light is its position.
TEST(Sky, StarIsWherePlacedAndFollowsThePointing) {
  SkySettings settings;
  settings.guideStarX = 140.3;
  settings.guideStarY = 101.7;
  settings.jitter = 0.0;
  Sky sky(settings);
  FrameBuffer frame;
  for (const Sky::Point pointing : {Sky::Point{0, 0}, Sky::Point{12.5, -7.25}}) {
    sky.setPointing(pointing);
    sky.render({100.0, 200, 128}, frame);
    const Sky::Point at = centroid(frame, 140 + pointing.x, 102 + pointing.y, 9, median(frame));
    EXPECT_NEAR(at.x, 140.3 + pointing.x, 0.15);
    EXPECT_NEAR(at.y, 101.7 + pointing.y, 0.15);
    EXPECT_NEAR(sky.guideStar().x, 140.3 + pointing.x, 1e-9);
    EXPECT_LT(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels), 63);
  }
}

// The seeing sets the star's width: twice the seeing, twice the width of the profile. A
// low gain keeps the star unsaturated and the background at 0.
TEST(Sky, SeeingSetsTheStarWidth) {
  double widths[2];
  for (int i = 0; i < 2; ++i) {
    SkySettings settings;
    settings.seeing = i == 0 ? 2.0 : 4.0;
    settings.jitter = 0.0;
    settings.hotPixels = 0;
    settings.guideStarFlux = 0.8e6;
    Sky sky(settings);
    FrameBuffer frame;
    sky.render({100.0, 20, 128}, frame);
    ASSERT_EQ(median(frame), 0);
    ASSERT_LT(frame.at(120, 160), 63);
    double sum = 0, sxx = 0;
    for (int r = 100; r <= 140; ++r) {
      for (int c = 140; c <= 180; ++c) {
        sum += frame.at(r, c);
        sxx += frame.at(r, c) * (c - 160.0) * (c - 160.0);
      }
    }
    widths[i] = std::sqrt(sxx / sum);
  }
  EXPECT_NEAR(widths[1] / widths[0], 2.0, 0.2);
  // 2" at 0.6067"/px is 3.3 px FWHM, 1.4 px sigma (and a little for the pixel's width).
  EXPECT_NEAR(widths[0], 1.45, 0.15);
}

TEST(Sky, SameSeedSameFramesOtherSeedOtherNoise) {
  SkySettings settings;
  settings.seed = 42;
  Sky a(settings), b(settings);
  settings.seed = 43;
  Sky c(settings);
  FrameBuffer fa, fb, fc;
  for (int frame = 0; frame < 3; ++frame) {
    const Exposure exposure{500.0 + 500.0 * frame, 200, 150};
    a.render(exposure, fa);
    b.render(exposure, fb);
    c.render(exposure, fc);
    EXPECT_TRUE(fa == fb);
    EXPECT_FALSE(fa == fc);
  }
  // Successive frames differ by their noise.
  FrameBuffer next;
  a.render({1500.0, 200, 150}, next);
  EXPECT_FALSE(next == fa);
}

// A dark frame taken capped, at the same exposure, removes the hot pixels: what is left
// there is the sky, like any other pixel.
TEST(Sky, CappedDarkFrameRemovesTheHotPixels) {
  SkySettings settings;
  settings.hotPixels = 300;
  Sky sky(settings);
  const Exposure exposure{2000.0, 200, 150};
  FrameBuffer dark, light;
  sky.setCapped(true);
  sky.render(exposure, dark);
  sky.setCapped(false);
  sky.render(exposure, light);

  const double background = median(light);
  FrameBuffer subtracted;
  for (int i = 0; i < FrameBuffer::kPixels; ++i) {
    subtracted.data()[i] = static_cast<std::uint8_t>(std::max(0, light.data()[i] - dark.data()[i]));
  }
  const double skyLeft = median(subtracted);  // what any pixel keeps: the sky's light
  int hotBefore = 0;
  int hotAfter = 0;
  double hotSum = 0;
  for (const int at : sky.hotPixels()) {
    const int r = at / kColumns, c = at % kColumns;
    // Not on a star: the stars' light is not the camera's fault.
    bool nearStar = false;
    for (const Sky::Star& s : sky.stars()) {
      nearStar |= std::hypot(s.at.x - c, s.at.y - r) < 15.0;
    }
    if (nearStar) continue;
    hotBefore += light.at(r, c) > background + 8;
    hotAfter += subtracted.at(r, c) > skyLeft + 12;
    hotSum += subtracted.at(r, c);
  }
  EXPECT_GT(hotBefore, 250);
  EXPECT_EQ(hotAfter, 0);
  // On average a hot pixel keeps no more than the sky (less where both frames clipped).
  EXPECT_LE(hotSum / hotBefore, skyLeft + 1.0);
  // The capped frame has no star: nothing near the guide star stands out.
  EXPECT_LT(dark.at(120, 160), 10);
  EXPECT_EQ(light.at(120, 160), 63);  // a 2 s exposure saturates its core
}

// Brighter with exposure, with contrast (the gain) and with white balance (the black level).
TEST(Sky, LevelsGrowWithExposureContrastAndWhiteBalance) {
  struct Row {
    Exposure low, high;
  };
  for (const Row& row :
       {Row{{200, 200, 150}, {1000, 200, 150}}, Row{{1000, 100, 150}, {1000, 250, 150}},
        Row{{1000, 200, 100}, {1000, 200, 180}}}) {
    SkySettings settings;
    settings.hotPixels = 0;
    settings.jitter = 0.0;
    Sky low(settings), high(settings);  // the same noise for both
    FrameBuffer a, b;
    low.render(row.low, a);
    high.render(row.high, b);
    int darker = 0;
    for (int i = 0; i < FrameBuffer::kPixels; ++i) darker += b.data()[i] < a.data()[i];
    EXPECT_EQ(darker, 0);
    EXPECT_GT(median(b), median(a));
  }
}

// The truth a frame reports is where its light fell: the centre of the guide star's light in
// the rendered frame, for a telescope in motion through a moving atmosphere, with the
// exposure integrated in sub-steps or drawn once.
struct Path {
  const char* name;
  double subStepMs;
  double exposureMs;
  double speed;  // pixels per second, along both axes
};

class SkyTruth : public ::testing::TestWithParam<Path> {};

TEST_P(SkyTruth, IsWhereTheLightFell) {
  const Path& path = GetParam();
  SkySettings settings;
  settings.subStepMs = path.subStepMs;
  settings.jitter = 0.3;  // a strong image motion, to be followed
  settings.hotPixels = 0;
  // 100000 electrons in every exposure, at a gain so low that the background's noise
  // rounds away: the light's centre is the star's alone.
  settings.guideStarFlux = 1e8 / path.exposureMs;
  Sky sky(settings);
  sky.setPointingSource([&](double ms) {
    return Sky::Point{path.speed * ms / 1000.0, -0.5 * path.speed * ms / 1000.0};
  });
  FrameBuffer frame;
  for (int i = 0; i < 8; ++i) {
    const double start = 700.0 * i;
    sky.render({path.exposureMs, 20, 128, start}, frame);
    const Sky::FrameTruth& truth = sky.lastTruth();
    EXPECT_DOUBLE_EQ(truth.startMs, start);
    EXPECT_DOUBLE_EQ(truth.endMs, start + path.exposureMs);
    // The telescope's mean pointing over the exposure, and the star's light around it.
    const double mid = (start + path.exposureMs / 2.0) / 1000.0;
    EXPECT_NEAR(truth.pointing.x, path.speed * mid, 1e-9);
    EXPECT_NEAR(truth.pointing.y, -0.5 * path.speed * mid, 1e-9);
    EXPECT_DOUBLE_EQ(truth.guideStar.x, settings.guideStarX + truth.pointing.x + truth.seeing.x);
    ASSERT_LT(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels), 63);
    const Sky::Point at =
        centroid(frame, truth.guideStar.x, truth.guideStar.y, 14, median(frame) + 0.5);
    EXPECT_NEAR(at.x, truth.guideStar.x, 0.15) << "frame " << i;
    EXPECT_NEAR(at.y, truth.guideStar.y, 0.15) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SkyTruth,
                         ::testing::Values(Path{"Integrated", 20.0, 500.0, 4.0},
                                           Path{"DrawnOnce", 0.0, 500.0, 4.0},
                                           Path{"ShortStill", 20.0, 40.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The image motion frame to frame: its spread falls with the exposure as the model says,
// and short frames taken back to back follow each other while long ones hardly do.
struct Motion {
  const char* name;
  double exposureMs;
  double minCorrelation, maxCorrelation;  // of one frame's shift with the next one's
};

class ImageMotion : public ::testing::TestWithParam<Motion> {};

TEST_P(ImageMotion, SpreadAndCorrelationFollowTheExposure) {
  const Motion& row = GetParam();
  SkySettings settings;
  settings.hotPixels = 0;
  settings.jitter = 0.125;  // the one-time model, as an eighth of the FWHM
  Sky sky(settings);
  FrameBuffer frame;
  constexpr int kFrames = 600;
  std::vector<double> xs;
  for (int i = 0; i < kFrames; ++i) {
    sky.render({row.exposureMs, 200, 150}, frame);  // back to back
    xs.push_back(sky.lastTruth().seeing.x);
  }
  double mean = 0;
  for (const double x : xs) mean += x / kFrames;
  double var = 0, lag = 0;
  for (int i = 0; i < kFrames; ++i) {
    var += (xs[i] - mean) * (xs[i] - mean) / kFrames;
    if (i + 1 < kFrames) lag += (xs[i] - mean) * (xs[i + 1] - mean) / (kFrames - 1);
  }
  const double expected = sky.expectedJitterPixels(row.exposureMs / 1000.0);
  // An eighth of the FWHM for a very short exposure.
  EXPECT_NEAR(sky.expectedJitterPixels(0.0), 3.0 / 8.0 / settings.resolution, 1e-3);
  // Back-to-back frames: the samples are correlated, so their spread is a rougher estimate.
  EXPECT_NEAR(std::sqrt(var), expected, 0.2 * expected);
  EXPECT_GE(lag / var, row.minCorrelation);
  EXPECT_LE(lag / var, row.maxCorrelation);
}

INSTANTIATE_TEST_SUITE_P(Exposures, ImageMotion,
                         ::testing::Values(Motion{"Short", 50.0, 0.7, 0.95},
                                           Motion{"Half", 500.0, 0.1, 0.6},
                                           Motion{"Long", 4000.0, -0.15, 0.15}),
                         [](const auto& info) { return std::string(info.param.name); });

// The image motion from the turbulence over the aperture. A very short exposure at 3" on
// a 20 cm aperture moves the star by about 0.8" per axis; frames far apart in time are
// independent, and their spread is what the sky expects for each aperture and exposure.
struct Turbulence {
  const char* name;
  double apertureCm;
  double exposureMs;
};

class TurbulenceMotion : public ::testing::TestWithParam<Turbulence> {};

TEST_P(TurbulenceMotion, SpreadFollowsTheApertureAndTheExposure) {
  const Turbulence& row = GetParam();
  SkySettings settings;
  settings.hotPixels = 0;
  settings.seeingWander = 0.0;
  settings.subStepMs = 0.0;  // drawn once: the motion is followed all the same
  settings.aperture = row.apertureCm;
  Sky sky(settings);
  FrameBuffer frame;
  constexpr int kFrames = 400;
  double sum = 0.0, squares = 0.0, sumY = 0.0, squaresY = 0.0;
  for (int i = 0; i < kFrames; ++i) {
    // Ten seconds apart: past every correlation time of the motion.
    sky.render({row.exposureMs, 200, 150, 10'000.0 * i}, frame);
    const Sky::Point m = sky.lastTruth().seeing;
    sum += m.x;
    squares += m.x * m.x;
    sumY += m.y;
    squaresY += m.y * m.y;
  }
  const double spreadX = std::sqrt(squares / kFrames - (sum / kFrames) * (sum / kFrames));
  const double spreadY = std::sqrt(squaresY / kFrames - (sumY / kFrames) * (sumY / kFrames));
  const double expected = sky.expectedJitterPixels(row.exposureMs / 1000.0);
  ASSERT_GT(expected, 0.0);
  // 400 independent frames: the spread is known to some 4 %.
  EXPECT_NEAR(spreadX, expected, 0.15 * expected);
  EXPECT_NEAR(spreadY, expected, 0.15 * expected);
  // A longer exposure averages more of the motion away; never more than the short one's.
  EXPECT_LT(expected, sky.expectedJitterPixels(0.0));
  EXPECT_LT(sky.expectedJitterPixels(2.0 * row.exposureMs / 1000.0), expected);
}

INSTANTIATE_TEST_SUITE_P(ApertureAndExposure, TurbulenceMotion,
                         ::testing::Values(Turbulence{"Small50ms", 8.0, 50.0},
                                           Turbulence{"Small2s", 8.0, 2000.0},
                                           Turbulence{"Guidescope50ms", 20.0, 50.0},
                                           Turbulence{"Guidescope500ms", 20.0, 500.0},
                                           Turbulence{"Guidescope2s", 20.0, 2000.0},
                                           Turbulence{"Guidescope4s", 20.0, 4000.0},
                                           Turbulence{"Large1s", 40.0, 1000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The short-exposure figure against the physics: 0.8" per axis for 20 cm at 3" (0.97" by
// Kolmogorov alone, less the outer scale's share); a larger aperture averages more of the
// tilt (D^(-1/6) and the outer scale), a worse seeing gives more (FWHM^(5/6)), the
// same for every exposure.
TEST(Sky, TurbulenceMotionScalesAsThePhysicsSays) {
  const auto arcsec = [](double apertureCm, double seeing, double seconds) {
    SkySettings settings;
    settings.aperture = apertureCm;
    settings.seeing = seeing;
    settings.hotPixels = 0;
    return Sky(settings).expectedJitterPixels(seconds) * settings.resolution;
  };
  EXPECT_GT(arcsec(20.0, 3.0, 0.0), 0.75);
  EXPECT_LT(arcsec(20.0, 3.0, 0.0), 0.85);
  double before = arcsec(5.0, 3.0, 0.0);
  for (const double cm : {10.0, 20.0, 40.0, 80.0}) {
    const double now = arcsec(cm, 3.0, 0.0);
    EXPECT_LT(now, before) << cm << " cm";
    // No faster than D^(-1/6) with the outer scale's share, no slower than D^(-1/6) alone.
    EXPECT_LT(now / before, std::pow(2.0, -1.0 / 6.0)) << cm << " cm";
    EXPECT_GT(now / before, 0.75 * std::pow(2.0, -1.0 / 6.0)) << cm << " cm";
    before = now;
  }
  for (const double seconds : {0.0, 0.5, 2.0, 4.0}) {
    EXPECT_NEAR(arcsec(20.0, 3.0, seconds) / arcsec(20.0, 1.5, seconds), std::pow(2.0, 5.0 / 6.0),
                1e-9)
        << seconds << " s";
  }
  // Between the crossing times the tilt's f^(-2/3) spectrum averages away slowly, as
  // T^(-1/6): from 0.5 s to 4 s slower than independent samples would (8^(-1/2)), and no
  // slower than that law (8^(-1/6)).
  const double fall = arcsec(20.0, 3.0, 4.0) / arcsec(20.0, 3.0, 0.5);
  EXPECT_GT(fall, std::pow(8.0, -0.5));
  EXPECT_LT(fall, std::pow(8.0, -1.0 / 6.0));
}

// The seeing wanders slowly through the night, from the figure asked for, and the star's
// width follows it.
TEST(Sky, SeeingWandersSlowlyAndTheStarFollows) {
  SkySettings settings;
  settings.seeing = 3.0;
  settings.seeingWander = 0.2;
  settings.seeingWanderSeconds = 120.0;
  settings.jitter = 0.0;  // the star stays centred on pixel (160, 120)
  settings.hotPixels = 0;
  settings.guideStarFlux = 1e5;
  Sky sky(settings);
  FrameBuffer frame;
  constexpr std::uint8_t kContrast = 20;  // a low gain: no noise, no clipping
  // The star's peak pixel holds the share of its light that a pixel-wide Gaussian of the
  // frame's seeing gives the central pixel, on top of the sky and the dark current.
  const auto expectedPeak = [&](double fwhm) {
    const double sigma = fwhm / 2.3548200450309493 / settings.resolution;
    const double share = std::pow(std::erf(0.5 / (sigma * std::sqrt(2.0))), 2.0);
    return (settings.guideStarFlux * share + Sky::kSkyRate + Sky::kDarkRate) *
           Sky::gainOf(kContrast);
  };
  std::vector<double> logs;
  double narrowest = 1e9, widest = 0;
  for (int i = 0; i < 1200; ++i) {  // twenty minutes of 1 s frames
    sky.render({1000.0, kContrast, 128}, frame);
    const double fwhm = sky.lastTruth().seeingFwhm;
    if (i == 0) {
      EXPECT_NEAR(fwhm, 3.0, 0.05);
    }
    logs.push_back(std::log(fwhm / 3.0));
    narrowest = std::min(narrowest, fwhm);
    widest = std::max(widest, fwhm);
    if (i % 60 == 0) {
      ASSERT_LT(frame.at(120, 160), 63);
      EXPECT_NEAR(frame.at(120, 160), expectedPeak(fwhm), 1.0) << fwhm << "\" at frame " << i;
    }
  }
  const double n = static_cast<double>(logs.size());
  double mean = 0;
  for (const double l : logs) mean += l / n;
  double var = 0, lag = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    var += (logs[i] - mean) * (logs[i] - mean) / n;
    if (i + 1 < logs.size()) lag += (logs[i] - mean) * (logs[i + 1] - mean) / (n - 1);
  }
  // Ten correlation times: a rough spread, but a slow one.
  EXPECT_GT(std::sqrt(var), 0.08);
  EXPECT_LT(std::sqrt(var), 0.35);
  EXPECT_GT(lag / var, 0.98);
  EXPECT_GT(widest / narrowest, 1.3);
}

// Clouds dim the stars and the sky background but not the dark current; a thick one hides
// the stars.
TEST(Sky, CloudsDimTheLightAndAThickOneHidesTheStars) {
  SkySettings settings;
  settings.hotPixels = 0;
  settings.jitter = 0.0;
  settings.thickCloudStart = 10.0;
  settings.thickCloudSeconds = 20.0;
  Sky clear(SkySettings{settings.seed}), cloudy(settings);
  FrameBuffer frame;
  const auto starLight = [&](Sky& sky, double startMs) {
    sky.render({1000.0, 20, 128, startMs}, frame);
    double sum = 0;
    for (int r = 105; r <= 135; ++r) {
      for (int c = 145; c <= 175; ++c) sum += frame.at(r, c);
    }
    return sum;
  };
  const double before = starLight(cloudy, 2000.0);
  EXPECT_DOUBLE_EQ(cloudy.lastTruth().transparency, 1.0);
  const double hidden = starLight(cloudy, 20'000.0);
  EXPECT_DOUBLE_EQ(cloudy.lastTruth().transparency, 0.0);
  const double after = starLight(cloudy, 40'000.0);
  EXPECT_GT(before, 1000.0);
  EXPECT_LT(hidden, before * 0.05);  // what is left is the dark current
  EXPECT_NEAR(after, before, before * 0.05);

  // Thin clouds, one every 30 s on average: the light dips to their depth and comes back.
  SkySettings thin;
  thin.cloudInterval = 30.0;
  thin.cloudSeconds = 20.0;
  thin.cloudDepth = 0.25;
  Sky sky(thin);
  double least = 1.0;
  int clearFrames = 0;
  for (int i = 0; i < 600; ++i) {
    sky.render({1000.0, 200, 150, 1000.0 * i}, frame);
    least = std::min(least, sky.lastTruth().transparency);
    clearFrames += sky.lastTruth().transparency == 1.0;
  }
  // At the thickest of one cloud, or of two or three passing together (the clouds come at
  // random: seed 1's night has three together once).
  EXPECT_LE(least, 0.25 + 1e-9);
  EXPECT_GE(least, 0.25 * 0.25 * 0.25 - 1e-9);
  EXPECT_GT(clearFrames, 100);
  EXPECT_LT(clearFrames, 550);
}

}  // namespace
}  // namespace astreval
