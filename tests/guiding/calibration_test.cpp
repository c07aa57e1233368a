// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "guiding/calibration_run.h"
#include "guiding/guide_corrections.h"

namespace astreval {
namespace {

constexpr double kRad = M_PI / 180.0;

// A mount and camera on paper: where the star goes for each pulse, at a camera angle,
// with rates of its own on each axis, mirrored or not, axes a little off square, and
// declination gears with play (engaged toward South at the start, so that the first North
// pulses go into it).
struct ScriptedRig {
  double angle = 0.0;    // degrees: West's move against the columns
  double raRate = 16.0;  // pixels per second of pulse
  double decRate = 16.0;
  bool mirrored = false;
  double backlashMs = 0.0;
  double offSquare = 0.0;  // degrees North's move is turned past square
  double noise = 0.0;      // pixels, a fixed pattern on each measured position
  double startX = 160.0, startY = 120.0;
  int jumpAt = 0;     // the measurement a gust of seeing throws off (1: the first); 0: none
  double jump = 0.0;  // pixels, down the rows, on that one measurement
  double driftX = 0.0, driftY = 0.0;  // pixels the sky carries the star between two frames
  int startEngaged = -1;              // the declination gears at the start: -1 South, +1 North

  double x = 0.0, y = 0.0;
  int decEngaged = -1;    // -1 South, +1 North
  double playLeft = 0.0;  // seconds of pulse the gears still take up
  int measured = 0;

  void reset() {
    x = startX;
    y = startY;
    decEngaged = startEngaged;
    playLeft = 0.0;
    measured = 0;
  }
  double westX() const { return std::cos(angle * kRad) * raRate; }
  double westY() const { return std::sin(angle * kRad) * raRate; }
  // North square to West, clockwise on the screen (rows counted down) unless mirrored.
  double northX() const {
    return (mirrored ? 1 : -1) * std::sin((angle + (mirrored ? -offSquare : offSquare)) * kRad) *
           decRate;
  }
  double northY() const {
    return (mirrored ? -1 : 1) * std::cos((angle + (mirrored ? -offSquare : offSquare)) * kRad) *
           decRate;
  }
  void move(GuideDirection d, double seconds) {
    switch (d) {
      case GuideDirection::West:
      case GuideDirection::East: {
        const double s = d == GuideDirection::West ? seconds : -seconds;
        x += westX() * s;
        y += westY() * s;
        break;
      }
      case GuideDirection::North:
      case GuideDirection::South: {
        const int sense = d == GuideDirection::North ? 1 : -1;
        if (sense != decEngaged) {
          playLeft = backlashMs / 1000.0;
          decEngaged = sense;
        }
        const double taken = std::min(playLeft, seconds);
        playLeft -= taken;
        const double run = seconds - taken;
        x += northX() * run * sense;
        y += northY() * run * sense;
        break;
      }
    }
  }
  CalibrationRun::Point measure() {
    ++measured;
    x += driftX;
    y += driftY;
    const double e = noise * std::sin(measured * 1.7);
    const double f = noise * std::cos(measured * 2.3);
    return {x + e, y + f + (measured == jumpAt ? jump : 0.0)};
  }
};

// Runs a calibration on the rig to its end: the pulses it asked for, in order.
std::vector<CalibrationPulse> calibrate(CalibrationRun& run, ScriptedRig& rig,
                                        CalibrationAdvance& last) {
  std::vector<CalibrationPulse> pulses;
  rig.reset();
  last = run.feed(rig.measure());
  for (int guard = 0; guard < 500 && last.kind == CalibrationAdvance::Kind::Pulse; ++guard) {
    pulses.push_back(last.pulse);
    rig.move(last.pulse.direction, last.pulse.seconds());
    last = run.feed(rig.measure());
  }
  return pulses;
}

double angleBetween(double a, double b) {
  double d = std::fmod(std::abs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

struct FitCase {
  const char* name;
  ScriptedRig rig;
};

class CalibrationFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(CalibrationFit, MeasuresTheRigAndGuidesTheStarBack) {
  ScriptedRig rig = GetParam().rig;
  CalibrationRun run;
  CalibrationAdvance last;
  const std::vector<CalibrationPulse> pulses = calibrate(run, rig, last);
  ASSERT_EQ(last.kind, CalibrationAdvance::Kind::Complete) << failureLine(run.failure());
  ASSERT_TRUE(run.result());
  const Calibration& c = *run.result();

  EXPECT_LT(angleBetween(c.raAngle(), rig.angle), 1.0) << c.raAngle();
  EXPECT_NEAR(c.raRate(), rig.raRate, 0.02 * rig.raRate);
  EXPECT_NEAR(c.decRate(), rig.decRate, 0.02 * rig.decRate);
  EXPECT_EQ(c.mirrored(), rig.mirrored);
  EXPECT_NEAR(c.squareError(), rig.offSquare, 1.0);
  EXPECT_NEAR(c.backlashMs, rig.backlashMs, 40.0);
  EXPECT_EQ(c.backlashSteps > 0, true);

  // The order of the field: North first (the play), then West out and East back by as
  // many steps, then North out and South back.
  ASSERT_FALSE(pulses.empty());
  EXPECT_EQ(pulses.front().direction, GuideDirection::North);
  int west = 0, east = 0, north = 0, south = 0;
  for (const CalibrationPulse& p : pulses) {
    west += p.direction == GuideDirection::West;
    east += p.direction == GuideDirection::East;
    north += p.direction == GuideDirection::North;
    south += p.direction == GuideDirection::South;
  }
  EXPECT_EQ(west, east);
  EXPECT_EQ(north, south + c.backlashSteps);
  // Every outward leg went the distance.
  for (const CalibrationRow& row : run.rows()) {
    if (row.direction == GuideDirection::West && row.step == west) {
      EXPECT_GE(row.distance, 25.0 - rig.noise * 2);
    }
  }

  // Guided with it, an offset is taken back to the reference on the same rig.
  // Offsets that need more than a second on an axis are clamped (the next frames finish
  // them): only those within a second are checked here.
  const std::vector<std::pair<int, int>> offsets{{7, -4}, {-12, 9}, {3, 3}, {0, -10}, {2, -1}};
  int checked = 0;
  for (const auto& [dX, dY] : offsets) {
    ScriptedRig guided = rig;
    guided.backlashMs = 0.0;  // the play is the next frame's to take up, not this one's
    guided.reset();
    const GuideCorrection k = calibratedCorrection(static_cast<std::int16_t>(dX),
                                                   static_cast<std::int16_t>(dY), c, GuideParams{});
    EXPECT_EQ(k.bytes, correctionBytes(k.ra, k.dec));
    if (k.ra.flagged || k.dec.flagged) continue;
    ++checked;
    guided.move(k.ra.direction ? GuideDirection::West : GuideDirection::East,
                k.ra.magnitude / 63.0);
    guided.move(k.dec.direction ? GuideDirection::North : GuideDirection::South,
                k.dec.magnitude / 63.0);
    EXPECT_NEAR(guided.x, rig.startX + dX, 0.8) << dX << "," << dY;
    EXPECT_NEAR(guided.y, rig.startY + dY, 0.8) << dX << "," << dY;
  }
  EXPECT_GE(checked, 2);
}

ScriptedRig rigOf(double angle, double raRate, double decRate, bool mirrored, double backlashMs,
                  double offSquare = 0.0, double noise = 0.0) {
  ScriptedRig r;
  r.angle = angle;
  r.raRate = raRate;
  r.decRate = decRate;
  r.mirrored = mirrored;
  r.backlashMs = backlashMs;
  r.offSquare = offSquare;
  r.noise = noise;
  return r;
}

ScriptedRig gusty(ScriptedRig r) {
  r.jumpAt = 2;  // right after the first North pulse
  r.jump = 4.0;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, CalibrationFit,
    ::testing::Values(FitCase{"unturned", rigOf(0, 16.5, 16.5, false, 0)},
                      FitCase{"turned30", rigOf(30, 16.5, 16.5, false, 0)},
                      FitCase{"turned90", rigOf(90, 16.5, 16.5, false, 0)},
                      FitCase{"turned135_noisy", rigOf(135, 16.5, 16.5, false, 0, 0, 0.3)},
                      FitCase{"turned180", rigOf(180, 16.5, 16.5, false, 0)},
                      FitCase{"turned270", rigOf(270, 16.5, 16.5, false, 0)},
                      FitCase{"flipped", rigOf(0, 16.5, 16.5, true, 0)},
                      FitCase{"flipped_turned60", rigOf(60, 16.5, 16.5, true, 0)},
                      FitCase{"slow_ra_at_high_declination", rigOf(20, 5.0, 16.5, false, 0)},
                      FitCase{"rates_apart", rigOf(200, 30.0, 9.0, false, 0)},
                      FitCase{"backlash", rigOf(0, 16.5, 16.5, false, 300)},
                      FitCase{"backlash_long", rigOf(45, 16.5, 12.0, false, 1400)},
                      FitCase{"a_little_off_square", rigOf(10, 16.5, 16.5, false, 0, 5)},
                      // One frame's seeing throws the star 4 px while the gears are still in
                      // their play: the play is not taken for cleared on that frame alone.
                      FitCase{"backlash_and_a_gust", gusty(rigOf(0, 16.5, 16.5, false, 1400))}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Failures ---------------------------------------------------------------------------

TEST(CalibrationFailures, StarLostMidwayFailsAndGivesNoCalibration) {
  ScriptedRig rig = rigOf(0, 16.5, 16.5, false, 0);
  rig.reset();
  CalibrationRun run;
  CalibrationAdvance a = run.feed(rig.measure());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a.kind, CalibrationAdvance::Kind::Pulse);
    rig.move(a.pulse.direction, a.pulse.seconds());
    a = run.feed(rig.measure());
  }
  a = run.feed(std::nullopt);
  EXPECT_EQ(a.kind, CalibrationAdvance::Kind::Failed);
  EXPECT_EQ(run.failure(), CalibrationFailure::StarLost);
  EXPECT_FALSE(run.result());
  EXPECT_TRUE(run.finished());
  // Once ended it asks for nothing more.
  EXPECT_EQ(run.feed(rig.measure()).kind, CalibrationAdvance::Kind::Failed);
}

struct FailureCase {
  const char* name;
  ScriptedRig rig;
  CalibrationFailure failure;
};

class CalibrationFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CalibrationFails, SaysWhy) {
  ScriptedRig rig = GetParam().rig;
  CalibrationRun run(CalibrationSettings{}, CalibrationRun::Bounds{110, 70, 210, 170});
  CalibrationAdvance last;
  calibrate(run, rig, last);
  EXPECT_EQ(last.kind, CalibrationAdvance::Kind::Failed);
  EXPECT_EQ(run.failure(), GetParam().failure) << failureLine(run.failure());
  EXPECT_FALSE(run.result());
  EXPECT_FALSE(failureLine(run.failure()).empty());
  EXPECT_EQ(failureText(run.failure()).rfind("Calibration impossible", 0), 0u);
}

ScriptedRig startingAt(ScriptedRig r, double x, double y) {
  r.startX = x;
  r.startY = y;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CalibrationFails,
    ::testing::Values(
        FailureCase{"ra_does_not_move", rigOf(0, 0.0, 16.5, false, 0),
                    CalibrationFailure::NoMotionRa},
        FailureCase{"ra_barely_moves", rigOf(0, 0.5, 16.5, false, 0),
                    CalibrationFailure::NoMotionRa},
        FailureCase{"dec_does_not_move", rigOf(0, 16.5, 0.0, false, 0),
                    CalibrationFailure::NoMotionDec},
        FailureCase{"dec_play_never_taken_up", rigOf(0, 16.5, 16.5, false, 60000),
                    CalibrationFailure::NoMotionDec},
        FailureCase{"far_from_square", rigOf(0, 16.5, 16.5, false, 0, 30),
                    CalibrationFailure::NotSquare},
        FailureCase{"leaves_the_window_west", startingAt(rigOf(0, 16.5, 16.5, false, 0), 190, 120),
                    CalibrationFailure::LeftFrame},
        FailureCase{"leaves_the_window_north", startingAt(rigOf(0, 16.5, 16.5, false, 0), 160, 150),
                    CalibrationFailure::LeftFrame},
        FailureCase{"starts_at_the_edge", startingAt(rigOf(0, 16.5, 16.5, false, 0), 111, 120),
                    CalibrationFailure::LeftFrame}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Frames without the star during the run ---------------------------------------------

// Runs a calibration on the rig, the frames numbered in `lost` (1: the first after the
// start) seen without the star (at the window's edge when `atEdge`); counts the waits.
CalibrationAdvance calibrateLosing(CalibrationRun& run, ScriptedRig& rig,
                                   const std::vector<int>& lost, bool atEdge, int& waits) {
  rig.reset();
  CalibrationAdvance last = run.feed(rig.measure());
  for (int frame = 1; frame < 500; ++frame) {
    if (last.kind == CalibrationAdvance::Kind::Pulse) {
      rig.move(last.pulse.direction, last.pulse.seconds());
    } else if (last.kind != CalibrationAdvance::Kind::Wait) {
      break;
    }
    if (std::find(lost.begin(), lost.end(), frame) != lost.end()) {
      last = run.missed(atEdge);
      waits += last.kind == CalibrationAdvance::Kind::Wait;
    } else {
      last = run.feed(rig.measure());
    }
  }
  return last;
}

std::vector<int> framesFrom(int first, int last) {
  std::vector<int> frames;
  for (int f = first; f <= last; ++f) frames.push_back(f);
  return frames;
}

struct LostCase {
  const char* name;
  std::vector<int> lost;
  bool atEdge;
  CalibrationFailure failure;  // None: the run completes
};

class CalibrationLostFrames : public ::testing::TestWithParam<LostCase> {};

// On the rig turned 30° with 300 ms of play the run clears the play on frames 1 to 3,
// walks West on 4 to 8, East on 9 to 13, North on 14 to 19 and South on 20 to 25.
TEST_P(CalibrationLostFrames, AnIsolatedLossIsRiddenOverAGoneStarFails) {
  ScriptedRig rig = rigOf(30, 16.5, 14.0, false, 300, 0, 0.2);
  CalibrationRun run;
  int waits = 0;
  const CalibrationAdvance last =
      calibrateLosing(run, rig, GetParam().lost, GetParam().atEdge, waits);
  if (GetParam().failure == CalibrationFailure::None) {
    ASSERT_EQ(last.kind, CalibrationAdvance::Kind::Complete) << failureLine(run.failure());
    ASSERT_TRUE(run.result());
    EXPECT_EQ(waits, static_cast<int>(GetParam().lost.size()));
    EXPECT_LT(angleBetween(run.result()->raAngle(), 30.0), 1.0) << run.result()->raAngle();
    EXPECT_NEAR(run.result()->raRate(), 16.5, 0.4);
    EXPECT_NEAR(run.result()->decRate(), 14.0, 0.4);
    EXPECT_LT(run.result()->squareError(), 1.0);
    // A held frame is no step: the rows are those of a run without losses.
    CalibrationRun clean;
    ScriptedRig same = rig;
    int none = 0;
    calibrateLosing(clean, same, {}, false, none);
    EXPECT_EQ(run.rows().size(), clean.rows().size());
  } else {
    EXPECT_EQ(last.kind, CalibrationAdvance::Kind::Failed);
    EXPECT_EQ(run.failure(), GetParam().failure) << failureLine(run.failure());
    EXPECT_FALSE(run.result());
    EXPECT_EQ(waits, CalibrationSettings{}.maxLostFrames - 1);
    EXPECT_EQ(failureText(run.failure()).rfind("Calibration impossible", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, CalibrationLostFrames,
    ::testing::Values(
        LostCase{"one_while_clearing", {2}, false, CalibrationFailure::None},
        LostCase{"one_mid_west", {6}, false, CalibrationFailure::None},
        LostCase{"one_at_the_turn_east", {9}, false, CalibrationFailure::None},
        LostCase{"one_mid_north", {16}, false, CalibrationFailure::None},
        LostCase{"one_mid_south", {21}, false, CalibrationFailure::None},
        LostCase{"two_in_a_row_mid_north", {15, 16}, false, CalibrationFailure::None},
        LostCase{"one_in_every_leg", {2, 6, 11, 16, 21}, false, CalibrationFailure::None},
        LostCase{"one_at_the_edge", {6}, true, CalibrationFailure::None},
        LostCase{"gone_mid_west", framesFrom(6, 400), false, CalibrationFailure::StarLost},
        LostCase{"gone_mid_south", framesFrom(21, 400), false, CalibrationFailure::StarLost},
        LostCase{"out_of_the_window", framesFrom(6, 400), true, CalibrationFailure::LeftFrame}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The sky's own drift during the run, and the play seen on the way back ---------------

// The star drifts between frames (the periodic error, the polar alignment): a fit of the
// outward legs alone turns each axis toward the drift (0.6 px a step against 5.5 px of
// pulse: about 6°) and makes its speed that of the pulse and the drift together.
struct DriftCase {
  const char* name;
  double angle;
  bool mirrored;
  double driftX, driftY;  // pixels a frame
};

class CalibrationDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(CalibrationDrift, BothWaysOfEachAxisTakeTheDriftOut) {
  ScriptedRig rig = rigOf(GetParam().angle, 16.5, 16.5, GetParam().mirrored, 0);
  rig.driftX = GetParam().driftX;
  rig.driftY = GetParam().driftY;
  CalibrationRun run;
  CalibrationAdvance last;
  calibrate(run, rig, last);
  ASSERT_EQ(last.kind, CalibrationAdvance::Kind::Complete) << failureLine(run.failure());
  const Calibration& c = *run.result();
  EXPECT_LT(angleBetween(c.raAngle(), GetParam().angle), 0.5) << c.raAngle();
  EXPECT_LT(c.squareError(), 0.5);
  EXPECT_NEAR(c.raRate(), 16.5, 0.2);
  EXPECT_NEAR(c.decRate(), 16.5, 0.2);
  EXPECT_EQ(c.mirrored(), GetParam().mirrored);
}

INSTANTIATE_TEST_SUITE_P(Skies, CalibrationDrift,
                         ::testing::Values(DriftCase{"across_ra", 0, false, 0.0, 0.6},
                                           DriftCase{"along_both", 45, false, 0.45, 0.45},
                                           DriftCase{"turned180", 180, false, 0.6, 0.3},
                                           DriftCase{"mirrored_turned60", 60, true, -0.5, 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The declination's play is the same whichever way the gears were engaged when the run
// began: engaged North already, the first North pulses move the star at once and only the
// way South (which always crosses the play after the North leg) sees it, going on past
// the outward leg's count until the star comes back when the play is longer than the leg.
struct PlayCase {
  const char* name;
  int engaged;  // -1 South, +1 North
  double backlashMs;
  double decRate;
};

class CalibrationPlay : public ::testing::TestWithParam<PlayCase> {};

TEST_P(CalibrationPlay, SeenWhicheverWayTheGearsWereEngaged) {
  ScriptedRig rig = rigOf(20, 16.5, GetParam().decRate, false, GetParam().backlashMs);
  rig.startEngaged = GetParam().engaged;
  CalibrationRun run;
  CalibrationAdvance last;
  calibrate(run, rig, last);
  ASSERT_EQ(last.kind, CalibrationAdvance::Kind::Complete) << failureLine(run.failure());
  const Calibration& c = *run.result();
  EXPECT_NEAR(c.backlashMs, GetParam().backlashMs, 40.0);
  EXPECT_NEAR(c.decRate(), GetParam().decRate, 0.02 * GetParam().decRate);
  EXPECT_LT(c.squareError(), 1.0);
  // The run ends with the star back out of the play: the last South row has moved back.
  ASSERT_FALSE(run.rows().empty());
  const CalibrationRow& end = run.rows().back();
  EXPECT_EQ(end.direction, GuideDirection::South);
  EXPECT_LT(end.distance, 25.0);
}

INSTANTIATE_TEST_SUITE_P(
    Gears, CalibrationPlay,
    ::testing::Values(PlayCase{"engaged_south_short", -1, 300, 16.5},
                      PlayCase{"engaged_north_short", +1, 300, 16.5},
                      // 20" at 10"/s: the simulator's default play, longer than the leg.
                      PlayCase{"engaged_south_long", -1, 2000, 16.5},
                      PlayCase{"engaged_north_long", +1, 2000, 16.5},
                      PlayCase{"engaged_north_slow_dec", +1, 1400, 9.0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The pulses as corrections -----------------------------------------------------------

struct GroupCase {
  const char* name;
  CalibrationPulse pulse;
  std::vector<std::array<std::uint8_t, 4>> bytes;
};

class PulseGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PulseGroups, SplitIntoSecondsOnOneAxis) {
  const std::vector<GuideCorrection> groups = pulseGroups(GetParam().pulse);
  std::vector<std::array<std::uint8_t, 4>> bytes;
  int total = 0;
  for (const GuideCorrection& g : groups) {
    bytes.push_back(g.bytes);
    total += g.ra.magnitude + g.dec.magnitude;
    EXPECT_LE(g.ra.magnitude, 63);
    EXPECT_LE(g.dec.magnitude, 63);
  }
  EXPECT_EQ(total, GetParam().pulse.sixtyThirds);
  EXPECT_EQ(bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Pulses, PulseGroups,
    ::testing::Values(
        // West: RA bit 1, 32 x 4 + 1 = 129; the declination byte pair at magnitude 0.
        GroupCase{"west_half_second", {GuideDirection::West, 32}, {{129, 0, 3, 2}}},
        GroupCase{"east_half_second", {GuideDirection::East, 32}, {{128, 1, 3, 2}}},
        GroupCase{"north_one_second", {GuideDirection::North, 63}, {{1, 0, 255, 2}}},
        GroupCase{"south_two_and_a_bit",
                  {GuideDirection::South, 130},
                  {{1, 0, 254, 3}, {1, 0, 254, 3}, {1, 0, 18, 3}}},
        GroupCase{"nothing", {GuideDirection::West, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The calibrated correction ----------------------------------------------------------

// The default rig's optics and speeds, as a calibration: 10"/s over 0.60666"/px. Guided
// through it, the bytes are those of the uncalibrated guider (whose scale is the same).
TEST(CalibratedCorrection, SquareUnturnedRigGivesTheUncalibratedBytes) {
  const GuideParams params;
  const double rate = params.raDriftSpeed / resolutionOf(params.pixelSize, params.focalLength);
  Calibration c;
  c.westX = rate;
  c.northY = rate;
  for (int dX = -20; dX <= 20; dX += 3) {
    for (int dY = -20; dY <= 20; dY += 7) {
      const auto x = static_cast<std::int16_t>(dX), y = static_cast<std::int16_t>(dY);
      const GuideCorrection k = calibratedCorrection(x, y, c, params);
      const GuideCorrection plain = computeCorrection(x, y, params, false, false);
      EXPECT_EQ(k.bytes, plain.bytes) << dX << "," << dY;
      EXPECT_EQ(k.ra.flagged, plain.ra.flagged);
      EXPECT_EQ(k.dec.percent, plain.dec.percent);
    }
  }
}

TEST(CalibratedCorrection, TurnedHalfARoundReversesBothBits) {
  Calibration c;
  c.westX = -16.0;
  c.northY = -16.0;
  const GuideCorrection k = calibratedCorrection(8, 4, c, GuideParams{});
  EXPECT_EQ(k.ra.direction, 0);   // East
  EXPECT_EQ(k.dec.direction, 0);  // South
  EXPECT_EQ(k.ra.magnitude, 32);  // 8 / 16 s = 31.5 63rds, halves away from zero
  EXPECT_EQ(k.dec.magnitude, 16);
  EXPECT_EQ(k.ra.offset, 8);
}

TEST(CalibratedCorrection, TurnedQuarterPutsColumnsOnDeclination) {
  Calibration c;
  c.westX = 0.0;
  c.westY = 16.0;
  c.northX = -16.0;
  c.northY = 0.0;
  const GuideCorrection k = calibratedCorrection(16, 0, c, GuideParams{});
  EXPECT_EQ(k.ra.magnitude, 0);
  EXPECT_EQ(k.dec.magnitude, 63);
  EXPECT_EQ(k.dec.direction, 0);
}

TEST(CalibratedCorrection, ClampsAtOneSecondInRed) {
  Calibration c;
  c.westX = 2.0;
  c.northY = 2.0;
  const GuideCorrection k = calibratedCorrection(-300, 1, c, GuideParams{});
  EXPECT_EQ(k.ra.magnitude, 63);
  EXPECT_TRUE(k.ra.flagged);
  EXPECT_EQ(k.ra.direction, 0);
  EXPECT_EQ(k.ra.percent, 100);
  EXPECT_FALSE(k.dec.flagged);
}

TEST(CalibratedCorrection, ParallelAxesMoveNothing) {
  Calibration c;
  c.westX = 10.0;
  c.northX = 20.0;
  const GuideCorrection k = calibratedCorrection(5, 5, c, GuideParams{});
  EXPECT_EQ(k.ra.magnitude, 0);
  EXPECT_EQ(k.dec.magnitude, 0);
  EXPECT_TRUE(k.ra.flagged);
  EXPECT_TRUE(k.dec.flagged);
}

// --- Declination and pier side ---------------------------------------------------------------

TEST(CalibrationMoves, RightAscensionSpeedGoesWithCosineOfDeclination) {
  Calibration c;
  c.westX = 10.0;
  c.westY = 2.0;
  c.northY = 15.0;
  c.declination = 0.0;
  const Calibration at60 = c.atDeclination(60.0);
  EXPECT_NEAR(at60.raRate(), c.raRate() * 0.5, 1e-9);
  EXPECT_NEAR(at60.raAngle(), c.raAngle(), 1e-9);
  EXPECT_EQ(at60.decRate(), c.decRate());
  ASSERT_TRUE(at60.declination);
  EXPECT_EQ(*at60.declination, 60.0);
  // And back.
  EXPECT_NEAR(at60.atDeclination(0.0).raRate(), c.raRate(), 1e-9);
  // Unknown declination: kept as it was made.
  Calibration unknown = c;
  unknown.declination.reset();
  EXPECT_EQ(unknown.atDeclination(60.0), unknown);
}

TEST(CalibrationMoves, PierFlipReversesDeclinationOnly) {
  Calibration c;
  c.westX = 10.0;
  c.northX = 1.0;
  c.northY = 15.0;
  c.pierSide = 0;
  const Calibration f = c.pierFlipped();
  EXPECT_EQ(f.westX, c.westX);
  EXPECT_EQ(f.northX, -1.0);
  EXPECT_EQ(f.northY, -15.0);
  EXPECT_EQ(f.pierSide, 1);
  EXPECT_NE(f.mirrored(), c.mirrored());
}

}  // namespace
}  // namespace astreval
