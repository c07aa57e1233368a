// SPDX-License-Identifier: GPL-3.0-or-later
// The fine mode's lost-star rule and its control, on their own.
#include "guiding/fine_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guiding/guide_corrections.h"

namespace astreval {
namespace {

FineMeasurement star(double mass, double snr = 50.0, bool atEdge = false) {
  FineMeasurement m;
  m.found = true;
  m.mass = mass;
  m.snr = snr;
  m.atEdge = atEdge;
  return m;
}

FineMeasurement noStar() {
  return FineMeasurement{};
}

// frames stars whose mass falls by factor from one frame to the next.
std::vector<FineMeasurement> fade(double factor, int frames) {
  std::vector<FineMeasurement> out;
  double mass = 1000.0;
  for (int i = 0; i < frames; ++i, mass *= factor) out.push_back(star(mass));
  return out;
}

struct WatchCase {
  std::string name;
  std::vector<FineMeasurement> frames;
  std::vector<FineLoss> expected;
};

class FineWatch : public ::testing::TestWithParam<WatchCase> {};

// Each frame's verdict, the frames before it having set the running mean.
TEST_P(FineWatch, JudgesEachFrame) {
  const WatchCase& c = GetParam();
  ASSERT_EQ(c.frames.size(), c.expected.size());
  FineStarWatch watch;
  for (std::size_t i = 0; i < c.frames.size(); ++i)
    EXPECT_EQ(watch.judge(c.frames[i]), c.expected[i]) << "frame " << i;
}

using L = FineLoss;
INSTANTIATE_TEST_SUITE_P(
    Nights, FineWatch,
    ::testing::Values(
        WatchCase{"Steady", {star(1000), star(1100), star(900)}, {L::None, L::None, L::None}},
        WatchCase{"NoStar", {star(1000), noStar(), star(1000)}, {L::None, L::NoStar, L::None}},
        WatchCase{"LowSnrAtTheDefaultOfSix",
                  {star(1000, 5.9), star(1000, 6.0), star(1000, 2.0)},
                  {L::LowSnr, L::None, L::LowSnr}},
        // A cloud takes most of the light, then passes: the mean is the clear sky's.
        WatchCase{"CloudAndBack",
                  {star(1000), star(1000), star(300), star(200), star(250), star(950)},
                  {L::None, L::None, L::MassChange, L::MassChange, L::MassChange, L::None}},
        // A hot pixel taken for the star is far brighter than it was.
        WatchCase{"SuddenlyBrighter",
                  {star(1000), star(3100), star(2900), star(1000)},
                  {L::None, L::MassChange, L::None, L::None}},
        WatchCase{"AtTheEdge",
                  {star(1000), star(1000, 50, true), star(1000)},
                  {L::None, L::AtEdge, L::None}},
        // A slow fade is followed, to a tenth of the light: each frame stays within the
        // factor of the running mean.
        WatchCase{"SlowFade", fade(0.9, 22), std::vector<FineLoss>(22, L::None)},
        // A fast one is not: the mean lags behind it.
        WatchCase{"FastFade", fade(0.55, 4), {L::None, L::None, L::None, L::MassChange}}),
    [](const auto& info) { return info.param.name; });

TEST(FineWatch, MeanCoversTheLastTenAcceptedFrames) {
  FineStarWatch watch;
  EXPECT_EQ(watch.meanMass(), 0.0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(watch.judge(star(100)), L::None);
  EXPECT_DOUBLE_EQ(watch.meanMass(), 100.0);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(watch.judge(star(200)), L::None);
  EXPECT_DOUBLE_EQ(watch.meanMass(), 200.0);
  EXPECT_EQ(watch.judge(star(1000)), L::MassChange);  // not moved by the lost frame
  EXPECT_DOUBLE_EQ(watch.meanMass(), 200.0);
  watch.reset();
  EXPECT_EQ(watch.judge(star(1000)), L::None);  // a new run: no mean to compare with
}

TEST(FineWatch, CodesAndTextsAreDistinct) {
  const std::vector<FineLoss> losses{L::NoStar, L::LowSnr, L::MassChange, L::AtEdge};
  for (std::size_t i = 0; i < losses.size(); ++i) {
    EXPECT_NE(fineLossCode(losses[i]), 0);
    EXPECT_NE(std::string(fineLossText(losses[i])), "");
    for (std::size_t j = i + 1; j < losses.size(); ++j) {
      EXPECT_NE(fineLossCode(losses[i]), fineLossCode(losses[j]));
      EXPECT_NE(std::string(fineLossText(losses[i])), fineLossText(losses[j]));
    }
  }
  EXPECT_EQ(fineLossCode(L::None), 0);
}

// With every axis at full aggressiveness and no minimum move, whole offsets give exactly
// the whole-pixel correction: the same magnitudes, directions and four bytes.
TEST(FineControl, WholeOffsetsAtFullGainAreTheWholePixelCorrection) {
  FineSettings s;
  s.raAggressiveness = s.decAggressiveness = 1.0;
  s.minimumMovePx = 0.0;
  s.raDriftLearning = s.decDriftLearning = 0.0;  // no learned drift on top
  struct Row {
    int dX, dY;
    bool invertRa, invertDec;
    double raSpeed, decSpeed;
  };
  for (const Row& r : {Row{12, -5, false, false, 10, 10}, Row{-3, 7, true, true, 10, 10},
                       Row{0, 0, false, true, 10, 10}, Row{40, -40, false, false, 10, 10},
                       Row{2, 1, true, false, 3.5, 25}, Row{-1, -9, false, true, 10, 0}}) {
    GuideParams p;
    p.raDriftSpeed = r.raSpeed;
    p.decDriftSpeed = r.decSpeed;
    FineControl control(s);  // fresh: no declination history
    const GuideCorrection fine =
        control.correct(FineOffsets{double(r.dX), double(r.dY)}, p, r.invertRa, r.invertDec);
    const GuideCorrection whole =
        computeCorrection(static_cast<std::int16_t>(r.dX), static_cast<std::int16_t>(r.dY), p,
                          r.invertRa, r.invertDec);
    EXPECT_EQ(fine.bytes, whole.bytes) << r.dX << "," << r.dY;
    EXPECT_EQ(fine.ra.magnitude, whole.ra.magnitude);
    EXPECT_EQ(fine.dec.magnitude, whole.dec.magnitude);
    EXPECT_EQ(fine.ra.flagged, whole.ra.flagged);
    EXPECT_EQ(fine.dec.flagged, whole.dec.flagged);
    EXPECT_EQ(fine.ra.offset, whole.ra.offset);
    EXPECT_EQ(fine.dec.offset, whole.dec.offset);
  }
}

// A magnitude in 63rds of a second: the offset x aggressiveness (up to a pixel, the rest
// in full) x arcsec per pixel over the axis's speed, and on the first frame of a run the
// share of the offset the drift learned from it.
double expectedMagnitude(double offset, double gain, const GuideParams& p, double speed,
                         double learning = 0.0) {
  const double scale = resolutionOf(p.pixelSize, p.focalLength) / speed * 63.0;
  const double size = std::fabs(offset);
  const double shared = gain * std::min(size, 1.0) + std::max(size - 1.0, 0.0);
  return std::round(shared * scale) + std::round(learning * size * scale);
}

// The settings the fine mode started with: the whole offset times 0.7 and 1.0, no drift.
FineSettings proportionalOnly() {
  FineSettings s;
  s.raAggressiveness = 0.7;
  s.decAggressiveness = 1.0;
  s.fullBeyondPx = 1e9;
  s.raDriftLearning = s.decDriftLearning = 0.0;
  return s;
}

TEST(FineControl, AggressivenessMinimumMoveAndMaximumPulse) {
  GuideParams p;   // 340 cm, 10 um: 0.607"/px; 10"/s on each axis
  FineSettings s;  // 0.4 RA, 0.3 Dec up to 1 px, learning 0.08 RA, 0.15 px, 63
  s.fullOnSecondFrame = false;  // each row's part beyond 1 px in full at once
  FineControl control(s);
  FineControl plain(proportionalOnly());
  struct Row {
    double dX, dY;
  };
  for (const Row& r :
       {Row{1.7, 2.3}, Row{-4.25, 0.5}, Row{0.16, -0.9}, Row{3.0, -3.0}, Row{0.6, -1.0}}) {
    control.reset();
    const GuideCorrection c = control.correct(FineOffsets{r.dX, r.dY}, p, false, false);
    EXPECT_EQ(c.ra.magnitude, expectedMagnitude(r.dX, 0.4, p, p.raDriftSpeed, 0.08)) << r.dX;
    EXPECT_EQ(c.dec.magnitude, expectedMagnitude(r.dY, 0.3, p, p.decDriftSpeed)) << r.dY;
    EXPECT_EQ(c.ra.direction, r.dX >= 0 ? 1 : 0);
    EXPECT_EQ(c.dec.direction, r.dY >= 0 ? 1 : 0);
    plain.reset();
    const GuideCorrection q = plain.correct(FineOffsets{r.dX, r.dY}, p, false, false);
    const double scale = resolutionOf(p.pixelSize, p.focalLength) / p.raDriftSpeed * 63.0;
    EXPECT_EQ(q.ra.magnitude, std::round(std::fabs(r.dX) * 0.7 * scale)) << r.dX;
    EXPECT_EQ(q.dec.magnitude, std::round(std::fabs(r.dY) * scale)) << r.dY;
  }
  // Under the minimum move nothing moves, however large the scale (with no drift learned).
  p.raDriftSpeed = p.decDriftSpeed = 0.01;
  s.raDriftLearning = 0.0;
  control.setSettings(s);
  control.reset();
  const GuideCorrection still = control.correct(FineOffsets{0.149, -0.149}, p, false, false);
  EXPECT_EQ(still.ra.magnitude, 0);
  EXPECT_EQ(still.dec.magnitude, 0);
  // At that scale 0.15 px is far beyond a second: the maximum pulse, flagged.
  s.maximumPulse = 40;
  FineControl capped(s);
  const GuideCorrection big = capped.correct(FineOffsets{0.15, 0.2}, p, false, false);
  EXPECT_EQ(big.ra.magnitude, 40);
  EXPECT_TRUE(big.ra.flagged);
  EXPECT_EQ(big.dec.magnitude, 40);
  EXPECT_EQ(big.bytes[0], 4 * 40 + 1);
  // Not a number (a damaged measurement): no motion, flagged.
  const GuideCorrection nan = capped.correct(FineOffsets{std::nan(""), 0.0}, p, false, false);
  EXPECT_EQ(nan.ra.magnitude, 0);
  EXPECT_TRUE(nan.ra.flagged);
}

// The calibration's speeds, once set, replace the parameters' drift speeds.
TEST(FineControl, CalibratedSpeedsReplaceTheParameters) {
  GuideParams p;
  FineSettings s;
  s.fullOnSecondFrame = false;  // the part beyond 1 px in full at once
  FineControl control(s);
  const GuideCorrection before = control.correct(FineOffsets{5.0, 5.0}, p, false, false);
  control.setCalibratedSpeeds(DriftSpeeds{20.0, 5.0});
  control.reset();
  const GuideCorrection after = control.correct(FineOffsets{5.0, 5.0}, p, false, false);
  EXPECT_EQ(after.ra.magnitude, expectedMagnitude(5.0, 0.4, p, 20.0, 0.08));
  EXPECT_EQ(after.dec.magnitude, expectedMagnitude(5.0, 0.3, p, 5.0));
  EXPECT_LT(after.ra.magnitude, before.ra.magnitude);
  EXPECT_GT(after.dec.magnitude, before.dec.magnitude);
  control.setCalibratedSpeeds(std::nullopt);
  EXPECT_EQ(control.speedsFor(p).ra, p.raDriftSpeed);
}

struct DecCase {
  std::string name;
  std::vector<double> dY;       // per frame
  std::vector<bool> moves;      // a declination pulse went out
  std::vector<int> directions;  // of the pulses that went out, the direction bit
};

class FineDec : public ::testing::TestWithParam<DecCase> {};

TEST_P(FineDec, ReversesOnlyOnTwoFramesAgreeing) {
  const DecCase& c = GetParam();
  FineControl control;
  GuideParams p;
  std::vector<bool> moves;
  std::vector<int> directions;
  for (const double dY : c.dY) {
    const GuideCorrection g = control.correct(FineOffsets{0.0, dY}, p, false, false);
    moves.push_back(g.dec.magnitude > 0);
    if (g.dec.magnitude > 0) directions.push_back(g.dec.direction);
    // The bytes say what the magnitude says.
    EXPECT_EQ(g.bytes[2], 4 * g.dec.magnitude + 2 + g.dec.direction);
  }
  EXPECT_EQ(moves, c.moves);
  EXPECT_EQ(directions, c.directions);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FineDec,
    ::testing::Values(
        DecCase{"SameWay", {1.0, 1.0, 1.0}, {true, true, true}, {1, 1, 1}},
        DecCase{"OneFrameOfNoise", {1.0, -1.0, 1.0}, {true, false, true}, {1, 1}},
        DecCase{"TwoFramesAgree", {1.0, -1.0, -1.0, -1.0}, {true, false, true, true}, {1, 0, 0}},
        DecCase{"StillFrameBreaksTheAgreement",
                {-1.0, 1.0, 0.05, 1.0, 1.0},
                {true, false, false, false, true},
                {0, 1}},
        DecCase{"FirstPulseEitherWay", {-2.0, -1.0}, {true, true}, {0, 0}}),
    [](const auto& info) { return info.param.name; });

// The mount as the control sees it, one axis: the star moves by the drift each frame and by
// each pulse (63rds of a second at the parameters' 10"/s, 0.607"/px); the offset is
// reference - star, plus the image motion of the frame.
struct AxisNight {
  bool dec = false;
  double driftPx = 0.0;  // per frame
  double noisePx = 0.0;  // 1 sigma of the image motion per frame
  int frames = 0;
};

struct NightResult {
  double meanStar = 0.0;  // over the second half of the frames, pixels
  double rmsStar = 0.0;   // the true position about its mean, second half
  double learned = 0.0;   // the control's learned drift at the end, as the star moves
};

NightResult fly(FineControl& control, const AxisNight& night, std::uint32_t seed = 1) {
  const GuideParams p;
  const double pxPerStep = p.raDriftSpeed / 63.0 / resolutionOf(p.pixelSize, p.focalLength);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  double star = 0.0, sum = 0.0, squares = 0.0;
  const int half = night.frames / 2;
  for (int i = 0; i < night.frames; ++i) {
    star += night.driftPx;  // during the exposure: what the frame shows
    if (i >= night.frames - half) {
      sum += star;
      squares += star * star;
    }
    const double offset = -(star + night.noisePx * noise(rng));
    const FineOffsets o = night.dec ? FineOffsets{0.0, offset} : FineOffsets{offset, 0.0};
    const GuideCorrection c = control.correct(o, p, false, false);
    const AxisCorrection& a = night.dec ? c.dec : c.ra;
    star += (a.direction ? 1.0 : -1.0) * a.magnitude * pxPerStep;  // before the next one
  }
  NightResult r;
  r.meanStar = sum / half;
  r.rmsStar = std::sqrt(std::max(0.0, squares / half - r.meanStar * r.meanStar));
  r.learned = -(night.dec ? control.decDrift() : control.raDrift());
  return r;
}

struct DriftCase {
  std::string name;
  AxisNight night;
};

class FineDrift : public ::testing::TestWithParam<DriftCase> {};

// A steady drift is learned and sent every frame: the star stays on the reference, where
// the offset's share alone leaves it lagging by the offset that share turns into the drift.
TEST_P(FineDrift, SteadyDriftIsLearnedAndFollowedWithoutLag) {
  const AxisNight& night = GetParam().night;
  FineSettings s;
  s.decDriftLearning = s.raDriftLearning;  // declination learns when it is asked to
  FineControl learning(s);
  const NightResult with = fly(learning, night);
  EXPECT_NEAR(with.meanStar, 0.0, 0.1);
  EXPECT_NEAR(with.learned, night.driftPx, 0.05);  // a fifth of a 63rd of a second
  s.raDriftLearning = s.decDriftLearning = 0.0;
  FineControl plain(s);
  const NightResult without = fly(plain, night);
  // 0.4 or 0.3 of the first pixel, all of the rest: a lag of some 0.7 px or more.
  EXPECT_GT(std::fabs(without.meanStar), 0.6);
  EXPECT_EQ(without.meanStar > 0, night.driftPx > 0);
}

INSTANTIATE_TEST_SUITE_P(Drifts, FineDrift,
                         ::testing::Values(DriftCase{"RaSlow", {false, 0.3, 0.0, 300}},
                                           DriftCase{"RaBackwards", {false, -0.5, 0.0, 300}},
                                           DriftCase{"RaFast", {false, 1.6, 0.0, 300}},
                                           DriftCase{"RaSlowUnderTheSeeing",
                                                     {false, 0.3, 0.3, 600}},
                                           DriftCase{"DecWhenAsked", {true, -0.4, 0.0, 300}}),
                         [](const auto& info) { return info.param.name; });

// Image motion alone: the defaults hold the telescope far steadier than the motion, where
// a full correction of each frame copies all of it into the pointing. Right ascension
// pays for its learned drift with some of the motion (0.4 alone would give 0.71 of it).
TEST(FineDrift, WhiteNoiseAloneGivesMuchLessThanTheNoise) {
  struct Row {
    bool dec;
    double share;  // of the motion's RMS, at most
  };
  for (const Row& r : {Row{false, 0.8}, Row{true, 0.65}}) {
    SCOPED_TRACE(r.dec ? "Dec" : "RA");
    const AxisNight night{r.dec, 0.0, 0.6, 3000};
    FineControl defaults;
    const double fine = fly(defaults, night).rmsStar;
    FineSettings full;
    full.raAggressiveness = full.decAggressiveness = 1.0;
    full.raDriftLearning = full.decDriftLearning = 0.0;
    FineControl copying(full);
    const double whole = fly(copying, night).rmsStar;
    EXPECT_GT(whole, 0.9 * 0.6);
    EXPECT_LT(fine, r.share * 0.6);
    EXPECT_LT(fine, r.share * whole);
  }
}

// The learned drift goes out under the minimum move, a 63rd of a second at a time, none
// of it lost to rounding.
TEST(FineDrift, DriftGoesOutUnderTheMinimumMove) {
  const GuideParams p;
  FineSettings s;
  s.raDriftLearning = 0.1;
  FineControl control(s);
  const double scale = resolutionOf(p.pixelSize, p.focalLength) / p.raDriftSpeed * 63.0;
  int sent = 0;
  double due = 0.0;
  for (int i = 0; i < 50; ++i) {
    const GuideCorrection c = control.correct(FineOffsets{0.1, 0.0}, p, false, false);
    EXPECT_LE(c.ra.magnitude, 1 + static_cast<int>(std::ceil(0.1 * 0.1 * scale * 50)));
    sent += c.ra.direction ? c.ra.magnitude : -c.ra.magnitude;
    due += control.raDrift() * scale;
  }
  EXPECT_NEAR(control.raDrift(), 50 * 0.1 * 0.1, 1e-9);
  EXPECT_GT(sent, 0);
  EXPECT_NEAR(sent, due, 0.5 + 1e-9);
}

// A held frame (the star lost) sends nothing and learns nothing; a pulse at its limit
// learns nothing either; a new run forgets the drift.
TEST(FineDrift, HeldAndSaturatedFramesLearnNothing) {
  const GuideParams p;
  FineControl control;
  for (int i = 0; i < 20; ++i) control.correct(FineOffsets{0.5, 0.5}, p, false, false);
  const double learned = control.raDrift();
  ASSERT_GT(learned, 0.5);
  for (int i = 0; i < 5; ++i) {
    const GuideCorrection held = control.correct(FineOffsets{3.0, -3.0, true}, p, false, false);
    EXPECT_EQ(held.ra.magnitude, 0);
    EXPECT_EQ(held.dec.magnitude, 0);
    EXPECT_EQ(held.bytes, (std::array<std::uint8_t, 4>{1, 0, 3, 2}));
  }
  EXPECT_EQ(control.raDrift(), learned);
  const GuideCorrection seen = control.correct(FineOffsets{0.0, 0.0}, p, false, false);
  EXPECT_GT(seen.ra.magnitude, 0);  // back: the drift goes out again
  const GuideCorrection big = control.correct(FineOffsets{40.0, 0.0}, p, false, false);
  EXPECT_EQ(big.ra.magnitude, 63);
  EXPECT_TRUE(big.ra.flagged);
  EXPECT_EQ(control.raDrift(), learned);
  control.reset();
  EXPECT_EQ(control.raDrift(), 0.0);
  EXPECT_EQ(control.correct(FineOffsets{0.0, 0.0}, p, false, false).ra.magnitude, 0);
}

// Declination with a learned drift still reverses only on two frames agreeing: the drift
// pushes one way, one frame's offset the other way is not enough.
TEST(FineDrift, LearnedDecDriftStillWaitsForTwoFrames) {
  const GuideParams p;
  FineSettings s;
  s.decDriftLearning = 0.08;
  FineControl control(s);
  for (int i = 0; i < 20; ++i) {
    const GuideCorrection c = control.correct(FineOffsets{0.0, 0.6}, p, false, false);
    ASSERT_EQ(c.dec.direction, 1);
  }
  const GuideCorrection once = control.correct(FineOffsets{0.0, -3.0}, p, false, false);
  EXPECT_EQ(once.dec.magnitude, 0);
  const GuideCorrection twice = control.correct(FineOffsets{0.0, -3.0}, p, false, false);
  EXPECT_GT(twice.dec.magnitude, 0);
  EXPECT_EQ(twice.dec.direction, 0);
}

}  // namespace
}  // namespace astreval

namespace astreval {
namespace {

// 63rds of a second per pixel at the default optics (0.607"/px) and this speed, "/s.
double stepsPerPixel(double speed) {
  const GuideParams p;
  return resolutionOf(p.pixelSize, p.focalLength) / speed * 63.0;
}

struct GrowthCase {
  std::string name;
  double framePeriodMs;  // 0: the control is not told (a frame counts a second)
  int framesAtBase;      // frames of one sign before the share grows (10 s of them)
};

class FineDecGrowth : public ::testing::TestWithParam<GrowthCase> {};

// An offset that keeps its sign: declination's share stays at 0.3 for 10 s of frames,
// then grows by 0.025 per second of frames, until the pulses sent one way add up to the
// 2.4 s a play could take; then it is 0.3 again. At 1"/s half a pixel is some 6 63rds.
TEST_P(FineDecGrowth, ShareGrowsWhileTheGearsMayBeInTheirPlay) {
  const GrowthCase& c = GetParam();
  GuideParams p;
  p.decDriftSpeed = 1.0;
  const double scale = stepsPerPixel(1.0);
  FineSettings s;
  s.decTakeUpPx = 0.0;  // the share alone
  FineControl control(s);
  control.setFramePeriodMs(c.framePeriodMs);
  const double seconds = c.framePeriodMs > 0.0 ? c.framePeriodMs / 1000.0 : 1.0;
  const int base = static_cast<int>(std::lround(0.3 * 0.5 * scale));
  double oneWay = 0.0;
  int largest = 0;
  std::vector<int> magnitudes;
  for (int frame = 1; frame <= 200; ++frame) {
    const GuideCorrection g = control.correct(FineOffsets{0.0, 0.5}, p, false, false);
    ASSERT_EQ(g.dec.direction, 1);
    double share = 0.3;
    if (frame > c.framesAtBase && oneWay < 2.4 * 63.0)
      share = std::min(1.0, 0.3 + 0.025 * seconds * (frame - c.framesAtBase));
    EXPECT_EQ(g.dec.magnitude, std::lround(share * 0.5 * scale)) << "frame " << frame;
    if (frame <= c.framesAtBase) {
      EXPECT_EQ(g.dec.magnitude, base) << "frame " << frame;
    }
    oneWay += std::min<double>(g.dec.magnitude, c.framePeriodMs > 0 ? seconds * 63.0 : 63.0);
    largest = std::max(largest, g.dec.magnitude);
    magnitudes.push_back(g.dec.magnitude);
  }
  EXPECT_GT(largest, base);
  EXPECT_EQ(magnitudes.back(), base);  // the play's worth has gone out: seeing, not play
}

INSTANTIATE_TEST_SUITE_P(Frames, FineDecGrowth,
                         ::testing::Values(GrowthCase{"TwoSeconds", 2000.0, 5},
                                           GrowthCase{"HalfASecond", 500.0, 20},
                                           GrowthCase{"FourSeconds", 4000.0, 3},
                                           GrowthCase{"NotTold", 0.0, 10}),
                         [](const auto& info) { return info.param.name; });

// A frame of the other sign starts the run again; right ascension's share never grows.
TEST(FineDecGrowth, AnotherSignStartsAgainAndRightAscensionKeepsItsShare) {
  GuideParams p;
  p.raDriftSpeed = p.decDriftSpeed = 1.0;
  const double scale = stepsPerPixel(1.0);
  FineSettings s;
  s.raDriftLearning = 0.0;
  FineControl control(s);
  control.setFramePeriodMs(2000.0);
  GuideCorrection g;
  for (int i = 0; i < 9; ++i) g = control.correct(FineOffsets{0.5, 0.5}, p, false, false);
  EXPECT_GT(g.dec.magnitude, std::lround(0.3 * 0.5 * scale));
  EXPECT_EQ(g.ra.magnitude, std::lround(0.4 * 0.5 * scale));
  control.correct(FineOffsets{0.5, -0.5}, p, false, false);  // waits: one frame's reversal
  g = control.correct(FineOffsets{0.5, 0.5}, p, false, false);
  EXPECT_EQ(g.dec.magnitude, std::lround(0.3 * 0.5 * scale));
  // Off: the share of the offset as before, however long the sign lasts.
  s.decShareGrowth = 0.0;
  FineControl fixed(s);
  fixed.setFramePeriodMs(2000.0);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(fixed.correct(FineOffsets{0.0, 0.5}, p, false, false).dec.magnitude,
              std::lround(0.3 * 0.5 * scale));
  }
}

// The declination's play known: where the motor stands in it is followed from the pulses,
// and a reversal's pulse carries the play it is sure to take up, once. Offsets of 3 px at
// 10"/s: 0.3 of the first pixel and the other two, 9 63rds.
struct PlayCase {
  std::string name;
  double playMs;
  double framePeriodMs;
  std::vector<double> dY;  // per frame
  std::vector<int> sent;   // declination magnitudes
  double endsAt;           // the motor's place in the play at the end; < 0: not known
};

class FineDecPlay : public ::testing::TestWithParam<PlayCase> {};

TEST_P(FineDecPlay, AReversalSendsThePlayOnce) {
  const PlayCase& c = GetParam();
  const GuideParams p;
  FineSettings s;
  s.decShareGrowth = 0.0;  // the play alone
  s.fullOnSecondFrame = false;
  s.decPlayMs = c.playMs;
  FineControl control(s);
  control.setFramePeriodMs(c.framePeriodMs);
  std::vector<int> sent;
  for (const double dY : c.dY) {
    const GuideCorrection g = control.correct(FineOffsets{0.0, dY}, p, false, false);
    sent.push_back(g.dec.magnitude);
    if (g.dec.magnitude > 0) {
      EXPECT_EQ(g.dec.direction, dY > 0 ? 1 : 0);
    }
    EXPECT_EQ(g.bytes[2], 4 * g.dec.magnitude + 2 + g.dec.direction);
  }
  EXPECT_EQ(sent, c.sent);
  const std::optional<double> at = control.decPlayPosition();
  if (c.endsAt < 0.0) {
    EXPECT_FALSE(at.has_value());
  } else {
    ASSERT_TRUE(at.has_value());
    EXPECT_NEAR(*at, c.endsAt, 1e-9);
  }
  control.reset();
  EXPECT_FALSE(control.decPlayPosition().has_value());
}

const std::vector<double> kUpThenDown = {3, 3, 3, 3, -3, -3, -3};

INSTANTIATE_TEST_SUITE_P(
    Plays, FineDecPlay,
    ::testing::Values(
        // No play known: the shares alone, as before.
        PlayCase{"NoneKnown", 0.0, 2000.0, kUpThenDown, {9, 9, 9, 9, 0, 9, 9}, -1.0},
        // 0.5 s of play (31.5 63rds): four pulses up press the motor against that end; the
        // reversal's pulse carries all of it (32), the next frame's none.
        PlayCase{"HalfASecond", 500.0, 2000.0, kUpThenDown, {9, 9, 9, 9, 0, 9 + 32, 9}, 0.0},
        // 2 s (126): the longest pulse is 63, the rest of the play goes with the next frame.
        PlayCase{"LongerThanAPulse",
                 2000.0,
                 2000.0,
                 {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, -3, -3, -3, -3},
                 {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 63, 63, 9},
                 0.0},
        // Half-second frames: a pulse runs at most half a second (31 63rds) before the next
        // replaces it, and only that much of the play (63) is counted as taken up.
        PlayCase{"ShortFrames",
                 1000.0,
                 500.0,
                 {3, 3, 3, 3, 3, 3, 3, -3, -3, -3, -3},
                 {9, 9, 9, 9, 9, 9, 9, 0, 31, 31, 9 + 1},
                 0.0},
        // Where the motor stood when the run began is not known: the first reversal carries
        // only the play the pulses before it are sure to have left (the 9 sent down).
        PlayCase{"UnknownStart", 500.0, 2000.0, {-3, 3, 3, 3}, {9, 0, 9 + 9, 9}, -1.0}),
    [](const auto& info) { return info.param.name; });

// The play a calibration measured is the control's only when asked for (measured, it costs
// on mounts with little play); a play set in the settings goes first.
TEST(FineDecPlay, ACalibrationsPlayOnlyWhenAskedFor) {
  FineSettings s;
  FineControl control(s);
  control.setCalibratedPlayMs(500.0);
  EXPECT_EQ(control.decPlay(), 0.0);
  s.useCalibratedPlay = true;
  control.setSettings(s);
  EXPECT_NEAR(control.decPlay(), 31.5, 1e-9);
  s.decPlayMs = 1000.0;
  control.setSettings(s);
  EXPECT_NEAR(control.decPlay(), 63.0, 1e-9);
  control.setCalibratedPlayMs(0.0);
  s.decPlayMs = 0.0;
  control.setSettings(s);
  EXPECT_EQ(control.decPlay(), 0.0);
  // Not a play: negative, not a number, or beyond a minute.
  for (const double ms : {-100.0, std::nan(""), 1e9}) {
    s.decPlayMs = ms;
    control.setSettings(s);
    EXPECT_EQ(control.decPlay(), 0.0) << ms;
  }
}

// Declination on a mount with 20" of play (33 px of pulse), the star pushed one way for
// 40 frames and then the other: the drift's turn needs a reversal through the play. Known,
// the play goes out with the reversal and the star comes back at once; not known, the
// shares turn the motor in its play while the star runs off.
TEST(FineDecPlay, AKnownPlayBringsTheStarBackAtOnce) {
  const GuideParams p;
  const double pxPerStep = 1.0 / stepsPerPixel(p.decDriftSpeed);
  const double play = 20.0 / resolutionOf(p.pixelSize, p.focalLength);  // pixels of pulse
  const auto night = [&](double playMs) {
    FineSettings s;
    s.decPlayMs = playMs;
    FineControl control(s);
    control.setFramePeriodMs(2000.0);
    double motor = play / 2.0, star = 0.0, farthest = 0.0;
    for (int frame = 0; frame < 120; ++frame) {
      star += frame < 40 ? -0.3 : 0.3;
      if (frame >= 40) farthest = std::max(farthest, std::fabs(star));
      const GuideCorrection c = control.correct(FineOffsets{0.0, -star}, p, false, false);
      const double move = (c.dec.direction ? 1.0 : -1.0) * c.dec.magnitude * pxPerStep;
      // The motor turns through the play; the telescope follows once it presses an end.
      const double before = motor;
      motor += move;
      if (motor > play) star += motor - std::max(before, play), motor = play;
      if (motor < 0.0) star += motor - std::min(before, 0.0), motor = 0.0;
    }
    return farthest;
  };
  const double known = night(20.0 / 10.0 * 1000.0);
  const double unknown = night(0.0);
  EXPECT_LT(known, 2.6);
  EXPECT_GT(unknown, 1.8 * known);
}

// The run's first take-up of the play: once the share grows, half a pixel beyond it each
// frame, until the pulses one way add up to the play's 2.4 s; then the share alone.
TEST_P(FineDecGrowth, TheFirstTakeUpGoesHalfAPixelAhead) {
  const GrowthCase& c = GetParam();
  GuideParams p;
  p.decDriftSpeed = 1.0;
  const double scale = stepsPerPixel(1.0);
  FineControl control;
  control.setFramePeriodMs(c.framePeriodMs);
  const double seconds = c.framePeriodMs > 0.0 ? c.framePeriodMs / 1000.0 : 1.0;
  double oneWay = 0.0;
  int ahead = 0;
  for (int frame = 1; frame <= 200; ++frame) {
    const bool growing = frame > c.framesAtBase && oneWay < 2.4 * 63.0;
    const GuideCorrection g = control.correct(FineOffsets{0.0, 0.5}, p, false, false);
    double px = 0.3 * 0.5;
    if (growing) {
      px = std::min(1.0, 0.3 + 0.025 * seconds * (frame - c.framesAtBase)) * 0.5 + 0.5;
      ++ahead;
    }
    EXPECT_EQ(g.dec.magnitude, std::min(63L, std::lround(px * scale))) << "frame " << frame;
    oneWay += std::min<double>(g.dec.magnitude, c.framePeriodMs > 0 ? seconds * 63.0 : 63.0);
  }
  EXPECT_GT(ahead, 0);
  EXPECT_GE(oneWay, 2.4 * 63.0);
}

// The gears bite and throw the star past the reference: it is left there for up to 20
// frames while within 2 px, and the take-up is over for the run; farther, or back on the
// drift's side, it is guided at once. Half a pixel at 1"/s is some 19 63rds.
TEST(FineDecTakeUp, AStarThrownPastIsLeftForTheDriftToBringBack) {
  GuideParams p;
  p.decDriftSpeed = 1.0;
  const double scale = stepsPerPixel(1.0);
  const auto started = [&] {
    auto control = std::make_unique<FineControl>();
    control->setFramePeriodMs(2000.0);
    GuideCorrection g;
    for (int i = 0; i < 6; ++i) g = control->correct(FineOffsets{0.0, 0.5}, p, false, false);
    EXPECT_GT(g.dec.magnitude, std::lround(0.5 * scale));  // ahead of the offset itself
    return control;
  };
  {
    auto control = started();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(control->correct(FineOffsets{0.0, -0.4}, p, false, false).dec.magnitude, 0)
          << "frame " << i;
    }
    // Then as any reversal: a frame to agree, and the pulse back.
    EXPECT_EQ(control->correct(FineOffsets{0.0, -0.4}, p, false, false).dec.magnitude, 0);
    const GuideCorrection back = control->correct(FineOffsets{0.0, -0.4}, p, false, false);
    EXPECT_GT(back.dec.magnitude, 0);
    EXPECT_EQ(back.dec.direction, 0);
    // Over for the run: the same sign again for a long while, never ahead of the share.
    for (int i = 0; i < 60; ++i) {
      EXPECT_LE(control->correct(FineOffsets{0.0, 0.5}, p, false, false).dec.magnitude,
                std::lround(0.5 * scale))
          << "frame " << i;
    }
    // A new run takes up the play again.
    control->reset();
    GuideCorrection g;
    for (int i = 0; i < 6; ++i) g = control->correct(FineOffsets{0.0, 0.5}, p, false, false);
    EXPECT_GT(g.dec.magnitude, std::lround(0.5 * scale));
  }
  {
    // Farther than 2 px past: guided back after the frame that agrees.
    auto control = started();
    EXPECT_EQ(control->correct(FineOffsets{0.0, -2.5}, p, false, false).dec.magnitude, 0);
    EXPECT_GT(control->correct(FineOffsets{0.0, -2.5}, p, false, false).dec.magnitude, 0);
  }
  {
    // Back on the drift's side within the hold: guided on that side at once.
    auto control = started();
    EXPECT_EQ(control->correct(FineOffsets{0.0, -0.4}, p, false, false).dec.magnitude, 0);
    EXPECT_GT(control->correct(FineOffsets{0.0, 0.5}, p, false, false).dec.magnitude, 0);
  }
}

// After a calibration, and with the take-up set to 0, the share grows alone.
TEST(FineDecTakeUp, NotAfterACalibrationNorWhenOff) {
  GuideParams p;
  p.raDriftSpeed = p.decDriftSpeed = 1.0;
  FineSettings off;
  off.decTakeUpPx = 0.0;
  FineControl reference(off);
  FineControl calibrated;
  calibrated.setCalibratedSpeeds(DriftSpeeds{1.0, 1.0});
  FineControl onByDefault;
  for (FineControl* c : {&reference, &calibrated, &onByDefault}) c->setFramePeriodMs(2000.0);
  int differs = 0;
  for (int frame = 0; frame < 60; ++frame) {
    const FineOffsets o{0.0, 0.6};
    const int alone = reference.correct(o, p, false, false).dec.magnitude;
    EXPECT_EQ(calibrated.correct(o, p, false, false).dec.magnitude, alone) << "frame " << frame;
    if (onByDefault.correct(o, p, false, false).dec.magnitude != alone) ++differs;
  }
  EXPECT_GT(differs, 0);
}

// Declination drifting 0.06 px a frame on a mount whose 20" of play (33 px of pulse)
// starts all the way against the drift: the take-up brings the RMS of the first 150
// frames down, and once the gears bite the star is held as well as without it.
TEST(FineDecTakeUp, TheFirstClimbIsShorter) {
  const GuideParams p;
  const double pxPerStep = 1.0 / stepsPerPixel(p.decDriftSpeed);
  const double play = 20.0 / resolutionOf(p.pixelSize, p.focalLength);
  const auto night = [&](double takeUpPx, double& late) {
    FineSettings s;
    s.decTakeUpPx = takeUpPx;
    FineControl control(s);
    control.setFramePeriodMs(2000.0);
    std::mt19937 rng(3);
    std::normal_distribution<double> seeing(0.0, 0.3);
    double motor = play, star = 0.0, first = 0.0, sum = 0.0;
    int n = 0;
    for (int frame = 0; frame < 300; ++frame) {
      star += 0.06;
      if (frame < 150) first += star * star;
      if (frame >= 150) sum += star * star, ++n;
      const GuideCorrection c =
          control.correct(FineOffsets{0.0, -(star + seeing(rng))}, p, false, false);
      const double move = (c.dec.direction ? 1.0 : -1.0) * c.dec.magnitude * pxPerStep;
      const double before = motor;
      motor += move;
      if (motor > play) star += motor - std::max(before, play), motor = play;
      if (motor < 0.0) star += motor - std::min(before, 0.0), motor = 0.0;
    }
    late = std::sqrt(sum / n);
    return std::sqrt(first / 150.0);
  };
  double lateWith = 0.0, lateWithout = 0.0;
  const double with = night(0.5, lateWith);
  const double without = night(0.0, lateWithout);
  EXPECT_LT(with, 0.9 * without);  // measured 0.54 px against 0.65
  EXPECT_LT(lateWith, 1.2 * lateWithout + 0.05);
}

// Right ascension's share and learning are the settings' at 2 s frames: the share goes with
// the square root of the frame's length and the learning with the length, from 0.5 s to
// 4 s, held beyond; declination's share stays as set.
TEST(FineControl, RightAscensionFollowsTheFramesLength) {
  GuideParams p;
  p.raDriftSpeed = p.decDriftSpeed = 1.0;
  const double scale = stepsPerPixel(1.0);
  struct Case {
    double framePeriodMs;
    double frames;  // as the control takes it, in 2 s frames
  };
  for (const Case c : {Case{2000.0, 1.0}, Case{500.0, 0.25}, Case{4000.0, 2.0},
                       Case{1000.0, 0.5}, Case{100.0, 0.25}, Case{8000.0, 2.0},
                       Case{0.0, 1.0}}) {
    FineControl control;
    control.setFramePeriodMs(c.framePeriodMs);
    const GuideCorrection g = control.correct(FineOffsets{0.5, 0.5}, p, false, false);
    const double drift = 0.08 * c.frames * 0.5;  // learned from this frame, pixels
    EXPECT_NEAR(control.raDrift(), drift, 1e-12) << c.framePeriodMs;
    EXPECT_EQ(g.ra.magnitude, std::lround(0.4 * std::sqrt(c.frames) * 0.5 * scale +
                                          std::round(drift * scale)))
        << c.framePeriodMs;
    EXPECT_EQ(g.dec.magnitude, std::lround(0.3 * 0.5 * scale)) << c.framePeriodMs;
  }
}

// In the first take-up, a declination offset that climbs more than a pixel a frame over
// two frames or more sends three frames of its climb beyond the share; a slower climb, or
// a calibrated control, does not.
TEST(FineDecTakeUp, AFastClimbSendsThreeFramesOfItAhead) {
  const GuideParams p;  // 10"/s: some 4 63rds a pixel
  const double scale = stepsPerPixel(p.decDriftSpeed);
  const auto shared = [](double px) { return 0.3 * std::min(px, 1.0) + std::max(px - 1.0, 0.0); };
  const auto run = [&](FineControl& control, double climb) {
    control.setFramePeriodMs(2000.0);
    std::vector<int> sent;
    for (int frame = 1; frame <= 3; ++frame) {
      sent.push_back(
          control.correct(FineOffsets{0.0, climb * frame}, p, false, false).dec.magnitude);
    }
    return sent;
  };
  FineControl fast;
  const std::vector<int> fastSent = run(fast, 1.6);
  const std::vector<int> fastExpected = {
      static_cast<int>(std::lround(0.3 * 1.6 * scale)),  // a first frame beyond 1 px
      static_cast<int>(std::lround(shared(3.2) * scale)),
      static_cast<int>(std::min(63L, std::lround((shared(4.8) + 3.0 * 1.6) * scale)))};
  EXPECT_EQ(fastSent, fastExpected);
  FineControl slow;
  EXPECT_EQ(run(slow, 0.8).back(), std::lround(shared(2.4) * scale));
  FineControl calibrated;
  calibrated.setCalibratedSpeeds(DriftSpeeds{p.raDriftSpeed, p.decDriftSpeed});
  EXPECT_EQ(run(calibrated, 1.6).back(), std::lround(shared(4.8) * scale));
  FineSettings off;
  off.decLeadFrames = 0.0;
  FineControl without(off);
  EXPECT_EQ(run(without, 1.6).back(), std::lround(shared(4.8) * scale));
}

// The part of an offset beyond 1 px goes out in full only on the second frame in a row
// beyond it on the same side; a first such frame (a gust, a frame of bad seeing) is
// corrected by the share alone.
TEST(FineControl, BeyondAPixelInFullOnTheSecondFrame) {
  const GuideParams p;
  const double scale = stepsPerPixel(p.raDriftSpeed);
  FineSettings s;
  s.raDriftLearning = 0.0;
  FineControl control(s);
  std::vector<int> sent;
  for (const double dX : {0.2, 3.0, 3.0, -3.0, -3.0, 0.5, -2.0})
    sent.push_back(control.correct(FineOffsets{dX, 0.0}, p, false, false).ra.magnitude);
  const auto px = [&](double v) { return static_cast<int>(std::lround(v * scale)); };
  EXPECT_EQ(sent, (std::vector<int>{px(0.08), px(1.2), px(2.4), px(1.2), px(2.4), px(0.2),
                                    px(0.8)}));
  // Off: in full at once, as one frame asks.
  s.fullOnSecondFrame = false;
  FineControl atOnce(s);
  EXPECT_EQ(atOnce.correct(FineOffsets{3.0, 0.0}, p, false, false).ra.magnitude, px(2.4));
}

}  // namespace
}  // namespace astreval
