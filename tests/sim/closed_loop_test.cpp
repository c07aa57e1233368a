// SPDX-License-Identifier: GPL-3.0-or-later
// The whole guiding chain without a window, on a test clock: the program's acquisition
// cycle reads frames from the simulated camera through the parallel-port source, the star
// measurement finds the star, the guider's corrections go out through the serial link on
// the mount's pseudo-terminal, and the mount moves the sky.
// Judged by the simulator's ground truth: where the telescope really pointed during each
// frame, not what the guider measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "trial/guided_night.h"
#include "trial/night_conditions.h"

namespace astreval {
namespace {

struct Night {
  const char* name;
  bool guide;           // corrections sent
  bool reversedWiring;  // the mount's two axes wired the other way round
  bool invert;          // the guider's direction reversal on both axes
};

NightPlan driftingNight(const Night& night) {
  NightPlan plan;
  plan.sim.seed = 11;
  plan.sim.driftRa = 10.0;  // arcsec per minute
  plan.sim.driftDec = 10.0;
  plan.sim.periodicAmplitude = 0.0;
  // This table is about the directions: the kinder sky of before (an eighth of the FWHM of
  // image motion, 3" of declination play), so that the bounds below see the wiring and not
  // the seeing or the gears. The conditions' tables below judge the honest sky.
  plan.sim.imageMotion = 0.125;
  plan.sim.backlashDec = 3.0;
  plan.sim.reversedRa = plan.sim.reversedDec = night.reversedWiring;
  plan.exposureMs = 2000;
  plan.trackingSeconds = 600;
  plan.guide = night.guide;
  plan.invert = night.invert;
  return plan;
}

class ClosedLoop : public ::testing::TestWithParam<Night> {};

TEST_P(ClosedLoop, TenMinutesOfDrift) {
  const Night& night = GetParam();
  // Seed 11's night, then eight others: what holds must hold whatever the noise.
  for (const std::uint64_t seed : {11, 1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NightPlan plan = driftingNight(night);
    plan.sim.seed = seed;
    const NightOutcome out = runGuidedNight(plan);
    ASSERT_EQ(out.failure, "");
    // Two-second exposures for ten minutes: some 300 frames.
    EXPECT_GT(out.frames.size(), 250u);
    EXPECT_EQ(out.bytesIgnored, 0u);
    const bool holds = night.guide && night.reversedWiring == night.invert;
    if (holds) {
      // Never farther than 3 pixels on each axis from where tracking began, in any frame,
      // and no worse than 1.5 times the floor a full correction each frame gives.
      EXPECT_LT(out.peak, 3.0 * std::sqrt(2.0));
      EXPECT_LE(out.floorRatio(), 1.5);
      EXPECT_EQ(out.misMeasuredFrames, 0);
      EXPECT_EQ(out.lostFrames, 0);
      EXPECT_EQ(out.bytesToMount, 4u * out.frames.size());
    } else {
      // 10"/min on each axis is 16 pixels a minute: far gone. The measurement saw it go.
      EXPECT_GT(out.drift, 10.0);
      EXPECT_GT(out.worstOffset, 10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nights, ClosedLoop,
                         ::testing::Values(Night{"Unguided", false, false, false},
                                           Night{"Guided", true, false, false},
                                           Night{"ReversedWiring", true, true, false},
                                           Night{"ReversedWiringInverted", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What each night condition must give, by the truth, on the table's own night (seed 7;
// the eight nights below are checked by ConditionsOverNights). Held: no frame mis-measured, the
// RMS within `ratio` of the floor and under 1" on the sky, the peak within `peak` pixels.
// Not held by this guider's method: the truth sees the telescope run away (or stray more
// than 20 pixels) while the guider goes on measuring something.
// The peak bounds are in pixels of the honest sky, whose image motion (0.6 px per axis at
// 2 s, for the 20 cm aperture at 3") makes a floor of about 0.7 px: 5 px is some seven
// floors, as 3 px was on the kinder sky of FWHM / 8 before.
struct Bound {
  const char* name;
  bool held;
  double ratio = 1.5;
  double peak = 5.0;  // pixels
  double lostShare = 0.25;
  // Not held: more than this many frames mis-measured, and an RMS over this, arcsec.
  int misMeasured = 10;
  double rmsArcsec = 5.0;
  bool mayFindNoStar = false;  // "no star to track": the star too faint to pick up
};

class Conditions : public ::testing::TestWithParam<Bound> {};

TEST_P(Conditions, TrueErrorOverTheNight) {
  const Bound& bound = GetParam();
  const std::vector<NightCondition> all = nightConditions();
  const auto found = std::find_if(all.begin(), all.end(), [&](const NightCondition& c) {
    return std::string(c.name) == bound.name;
  });
  ASSERT_NE(found, all.end());
  const NightOutcome out = runGuidedNight(found->plan);
  if (bound.mayFindNoStar && out.failure == "no star to track") return;
  ASSERT_EQ(out.failure, "");
  ASSERT_GT(out.frames.size(), 100u);
  const double rmsArcsec = out.rms() * out.resolution;
  if (bound.held) {
    EXPECT_EQ(out.misMeasuredFrames, 0);
    EXPECT_LE(out.floorRatio(), bound.ratio) << "RMS " << out.rmsX << ", " << out.rmsY;
    EXPECT_LT(rmsArcsec, 1.0);
    EXPECT_LT(out.peak, bound.peak);
    // A lost frame holds the position: only a cloud, or a star at the edge of detection,
    // may hide the star for a while.
    EXPECT_LT(out.lostFrames, bound.lostShare * static_cast<double>(out.frames.size()));
  } else {
    // The guider measured a position in every frame it did not call lost, and guided on
    // it, while the telescope went far away: the measurement was of something else.
    EXPECT_GT(out.misMeasuredFrames, bound.misMeasured);
    EXPECT_GT(out.peak, 20.0);
    EXPECT_GT(rmsArcsec, bound.rmsArcsec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(Bound{"Ordinary", true}, Bound{"GoodSeeing", true}, Bound{"PoorSeeing", true},
                      Bound{"PerfectMount", true},
                      // The loop lags a drift by a frame: the offset it keeps is steady, the
                      // peak is the first minute's.
                      // And on the honest sky it first takes up the 20" of declination play
                      // against the drift.
                      Bound{"FastDrift", true, 1.5, 13.0},
                      // A correction each frame follows a drift whose rate changes: more
                      // than the floor, still well under an arcsecond.
                      Bound{"PeriodicError", true, 2.0}, Bound{"ShortExposures", true},
                      Bound{"LongExposures", true}, Bound{"FaintStar", false},
                      // Some frames are too faint to measure: the drift runs on through them.
                      // On the honest sky this night's faint star is not picked up at all.
                      Bound{"FaintStarDark", true, 1.5, 5.5, 0.3, 10, 5.0, true},
                      Bound{"Backlash", true}, Bound{"RateError", true}, Bound{"ThinClouds", false},
                      Bound{"PassingCloud", false}, Bound{"PassingCloudDark", true},
                      Bound{"Wind", true, 2.0, 7.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The same conditions over eight nights (seeds 1 to 8: other noise, seeing, wander and
// clouds), and how many of them each holds. A held night meets the row's bounds as above
// (lost frames under `lostShare` of them); every other night must be one the truth shows
// the guider losing: frames measured on something else and the telescope gone past the
// peak bound, or, where a row allows it, a star too faint to pick up at all. No night may
// fall between the two, just over a bound. The counts are what the README's table says.
struct NightsBound {
  const char* name;
  int held;            // nights of the eight
  double ratio = 1.5;  // RMS over the floor, per axis
  double peak = 5.0;   // pixels, as above
  double lostShare = 0.25;
  bool mayFindNoStar = false;  // "no star to track" on a night not held
  bool beatsFloor = false;     // the RMS under the floor on every night
};

constexpr int kNights = 8;
constexpr double kStrayShare = 0.02;

class ConditionsOverNights : public ::testing::TestWithParam<NightsBound> {};

TEST_P(ConditionsOverNights, HeldOnTheNightsTheTableSays) {
  const NightsBound& bound = GetParam();
  const std::vector<NightCondition> all = nightConditions();
  const auto found = std::find_if(all.begin(), all.end(), [&](const NightCondition& c) {
    return std::string(c.name) == bound.name;
  });
  ASSERT_NE(found, all.end());
  int held = 0;
  for (int seed = 1; seed <= kNights; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NightPlan plan = found->plan;
    plan.sim.seed = static_cast<std::uint64_t>(seed);
    const NightOutcome out = runGuidedNight(plan);
    if (!out.failure.empty()) {
      EXPECT_TRUE(bound.mayFindNoStar && out.failure == "no star to track") << out.failure;
      continue;
    }
    ASSERT_GT(out.frames.size(), 100u);
    const double rmsArcsec = out.rms() * out.resolution;
    if (bound.beatsFloor) {
      EXPECT_LT(out.floorRatio(), 1.0) << "RMS " << out.rmsX << ", " << out.rmsY;
    }
    // On the honest sky a frame's image motion (or a 4 s star grown past the lost-star
    // rule's size) can put the whole-pixel centroid just over 2 px from the light a few
    // times a night while the loop holds: a held night may have up to 2 % of its frames
    // so; a lost one has some and goes past the peak bound.
    const int stray = static_cast<int>(kStrayShare * static_cast<double>(out.frames.size()));
    const bool nightHeld =
        out.misMeasuredFrames <= stray && out.floorRatio() <= bound.ratio && rmsArcsec < 1.0 &&
        out.peak < bound.peak &&
        out.lostFrames < bound.lostShare * static_cast<double>(out.frames.size());
    if (nightHeld) {
      ++held;
    } else {
      EXPECT_GT(out.misMeasuredFrames, 0)
          << "not held, yet nothing mis-measured: RMS / floor " << out.floorRatio() << ", peak "
          << out.peak << ", " << out.lostFrames << " lost";
      EXPECT_GT(out.peak, bound.peak);
    }
  }
  EXPECT_EQ(held, bound.held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConditionsOverNights,
    ::testing::Values(NightsBound{"Ordinary", 8}, NightsBound{"GoodSeeing", 8},
                      // 4" seeing moves the star farther between frames.
                      NightsBound{"PoorSeeing", 8, 1.5, 6.0}, NightsBound{"PerfectMount", 8},
                      NightsBound{"FastDrift", 8, 1.5, 13.0}, NightsBound{"PeriodicError", 8, 2.0},
                      // 0.5 s exposures average less of the image motion away.
                      NightsBound{"ShortExposures", 8, 1.5, 6.0},
                      // A correction every 4 s lets more of the wander through.
                      NightsBound{"LongExposures", 8, 1.75, 5.0}, NightsBound{"FaintStar", 0},
                      // Up to 3 frames in 5 too faint to measure (the honest image motion
                      // smears a faint star more than the kinder sky did), and on most
                      // nights no star to start with.
                      NightsBound{"FaintStarDark", 3, 1.5, 5.5, 0.6, true},
                      NightsBound{"Backlash", 8},
                      // A slow guide rate corrects a part of each offset. On the kinder sky
                      // of before that beat the full correction's floor on every night; on
                      // the honest one, with 20" of declination play, it does not.
                      NightsBound{"RateError", 8}, NightsBound{"ThinClouds", 1},
                      NightsBound{"PassingCloud", 0}, NightsBound{"PassingCloudDark", 8},
                      NightsBound{"Wind", 8, 2.0, 7.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The fine mode beside the whole-pixel measurement, on the same nights (seeds 1 to 3). On
// a clear sky it guides closer than the whole pixel does on every row; a faint star
// without a dark frame, a thick cloud and thin clouds, which drive the whole-pixel guider
// away on hot pixels, never take the telescope 10 px away in the fine mode: its lost-star
// rule holds the position instead.
struct FineRow {
  const char* name;
  bool clearSky;  // judged against the whole pixel; else: must not run away
  // Closer than the whole pixel. Not with a 20" periodic error and its harmonics: the
  // fine control's right ascension corrects 0.7 of each offset and lags a drift whose
  // rate changes that fast (some 1.13 times the whole pixel's RMS on these nights).
  bool beatsWholePixel = true;
};

class FineNights : public ::testing::TestWithParam<FineRow> {};

TEST_P(FineNights, BeatTheWholePixelAndNeverRunAway) {
  const FineRow& row = GetParam();
  const std::vector<NightCondition> all = nightConditions();
  const auto find = [&](const std::string& name) {
    return std::find_if(all.begin(), all.end(),
                        [&](const NightCondition& c) { return c.name == name; });
  };
  const auto whole = find(row.name);
  const auto fine = find(std::string(row.name) + "Fine");
  ASSERT_NE(whole, all.end());
  ASSERT_NE(fine, all.end());
  EXPECT_FALSE(whole->plan.fine);
  EXPECT_TRUE(fine->plan.fine);
  double wholeRms = 0.0, fineRms = 0.0;
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NightPlan plan = fine->plan;
    plan.sim.seed = static_cast<std::uint64_t>(seed);
    const NightOutcome f = runGuidedNight(plan);
    ASSERT_EQ(f.failure, "");
    ASSERT_GT(f.frames.size(), 100u);
    EXPECT_EQ(f.bytesIgnored, 0u);
    if (!row.clearSky) {
      EXPECT_LT(f.peak, 10.0);
      continue;
    }
    plan = whole->plan;
    plan.sim.seed = static_cast<std::uint64_t>(seed);
    const NightOutcome w = runGuidedNight(plan);
    ASSERT_EQ(w.failure, "");
    EXPECT_EQ(f.misMeasuredFrames, 0);
    wholeRms += w.rms();
    fineRms += f.rms();
  }
  if (row.clearSky && row.beatsWholePixel) {
    EXPECT_LT(fineRms, wholeRms) << "fine " << fineRms / 3 << " px, whole pixel " << wholeRms / 3;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FineNights,
    ::testing::Values(FineRow{"Ordinary", true}, FineRow{"GoodSeeing", true},
                      FineRow{"PoorSeeing", true}, FineRow{"PerfectMount", true},
                      FineRow{"FastDrift", true}, FineRow{"PeriodicError", true, false},
                      FineRow{"ShortExposures", true}, FineRow{"LongExposures", true},
                      FineRow{"Backlash", true}, FineRow{"RateError", true}, FineRow{"Wind", true},
                      FineRow{"FaintStar", false}, FineRow{"PassingCloud", false},
                      FineRow{"ThinClouds", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
