// SPDX-License-Identifier: GPL-3.0-or-later
// The camera at any angle on the telescope, through the program's own cycle on the
// simulated rig: calibrated first, every angle guides as well as the unturned camera;
// uncalibrated, a quarter turn runs away. Judged by the simulator's ground truth, on the
// nights of truth_table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "trial/night_conditions.h"

namespace astreval {
namespace {

NightCondition conditionNamed(const std::string& name) {
  for (const NightCondition& c : nightConditions())
    if (name == c.name) return c;
  ADD_FAILURE() << "no condition " << name;
  return nightConditions().front();
}

double angleOff(double a, double b) {
  double d = std::fmod(std::abs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

struct Turn {
  const char* condition;
  double degrees;
  bool mirrored;
};

class TurnedCamera : public ::testing::TestWithParam<Turn> {};

// This is about the camera's angle, not the declination's play: the play of before (3"),
// on both nights. With the ordinary night's 20" an occasional night's declination runs
// off on its reversals whatever the angle (seeds 1 to 8, RMS in pixels: unturned 0.78 to
// 1.41, quarter turn 0.82 to 1.46, the same calibration guiding a quarter turn at 1.01
// without play), so the ratio judged the seed's reversals and not the calibration. With
// 3" the quarter turn over the unturned camera is 0.92 to 1.17 over those seeds.
NightPlan withOldPlay(NightPlan plan) {
  plan.sim.backlashDec = 3.0;
  return plan;
}

TEST_P(TurnedCamera, CalibratedGuidesAsWellAsTheUnturnedCamera) {
  const NightOutcome unturned =
      runGuidedNight(withOldPlay(conditionNamed("TurnedCalibrated0").plan));
  ASSERT_EQ(unturned.failure, "");
  const NightCondition c = conditionNamed(GetParam().condition);
  ASSERT_TRUE(c.plan.calibrate);
  const NightOutcome o = runGuidedNight(withOldPlay(c.plan));
  ASSERT_EQ(o.failure, "");
  ASSERT_TRUE(o.calibration);
  // The run found the camera's angle (within what the image motion leaves of whole-pixel
  // positions over 25 px legs) and its mirror.
  EXPECT_LT(angleOff(o.calibration->raAngle(), GetParam().degrees), 5.0)
      << o.calibration->raAngle();
  EXPECT_EQ(o.calibration->mirrored(), GetParam().mirrored);
  EXPECT_GT(o.frames.size(), 250u);
  EXPECT_LE(o.rms(), 1.2 * unturned.rms()) << o.rms() << " against " << unturned.rms();
  EXPECT_LT(o.peak, 10.0);
  EXPECT_EQ(o.lostFrames, 0);
  EXPECT_EQ(o.bytesIgnored, 0u);
}

INSTANTIATE_TEST_SUITE_P(Angles, TurnedCamera,
                         ::testing::Values(Turn{"TurnedCalibrated45", 45, false},
                                           Turn{"TurnedCalibrated90", 90, false},
                                           Turn{"TurnedCalibrated135", 135, false},
                                           Turn{"TurnedCalibrated180", 180, false},
                                           Turn{"TurnedCalibrated270", 270, false},
                                           Turn{"TurnedCalibrated90Flipped", 90, true}),
                         [](const auto& info) { return std::string(info.param.condition); });

TEST(TurnedCamera, UncalibratedAQuarterTurnRunsAway) {
  const NightCondition c = conditionNamed("Turned90Uncalibrated");
  ASSERT_FALSE(c.plan.calibrate);
  const NightOutcome o = runGuidedNight(c.plan);
  ASSERT_EQ(o.failure, "");
  EXPECT_FALSE(o.calibration);
  EXPECT_GT(o.peak, 10.0);
}

// The simulator's declination gears have 20" of play by default, 2.1 s of pulse at its
// guide rate (10"/s, 5 % slow), engaged at the start toward larger rows: wired one way the
// run's first North pulses cross the play, wired the other way they find none and only the
// way South does. The run sees the same play either way.
class SimulatedPlay : public ::testing::TestWithParam<bool> {};

TEST_P(SimulatedPlay, TheRunMeasuresTheMountsBacklash) {
  NightPlan plan = conditionNamed("TurnedCalibrated0").plan;
  plan.sim.reversedDec = GetParam();
  plan.trackingSeconds = 10;
  const NightOutcome o = runGuidedNight(plan);
  ASSERT_EQ(o.failure, "");
  ASSERT_TRUE(o.calibration);
  const double speed = plan.sim.guideSpeed * (1.0 + plan.sim.guideRateError / 100.0);
  const double playMs = plan.sim.backlashDec / speed * 1000.0;
  EXPECT_NEAR(o.calibration->backlashMs, playMs, 0.1 * playMs);
}

INSTANTIATE_TEST_SUITE_P(Wiring, SimulatedPlay, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "dec_reversed" : "dec_as_wired");
});

}  // namespace
}  // namespace astreval
