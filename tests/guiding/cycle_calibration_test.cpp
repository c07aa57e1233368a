// SPDX-License-Identifier: GPL-3.0-or-later
// A calibration run in the acquisition cycle, with no window: a mount on paper that moves
// the star of the frames for each pulse it is sent, at a camera angle, mirrored or not.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "guiding/acquisition_cycle.h"
#include "guiding/calibration.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_link.h"
#include "platform/error_report.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

constexpr double kRad = M_PI / 180.0;

// The mount and the sky: each correction moves the star by its pulses; the frames show a
// 3 x 3 star where it is now.
class PaperRig final : public FrameSource, public MountOutput {
 public:
  PaperRig(double angle, double rate, bool mirrored)
      : westX(std::cos(angle * kRad) * rate),
        westY(std::sin(angle * kRad) * rate),
        northX((mirrored ? 1 : -1) * std::sin(angle * kRad) * rate),
        northY((mirrored ? -1 : 1) * std::cos(angle * kRad) * rate) {}

  bool start() override { return true; }
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double) override { return LinkResult::Ok; }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer&, bool&) override {
    live.fill(2);
    const bool gone = starGone || goneFrames > 0;
    if (goneFrames > 0) --goneFrames;
    if (!gone) {
      const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
      for (int r = -1; r <= 1; ++r)
        for (int c = -1; c <= 1; ++c)
          if (cy + r >= 0 && cy + r < FrameBuffer::kRows && cx + c >= 0 &&
              cx + c < FrameBuffer::kColumns)
            live.at(cy + r, cx + c) = 60;
    }
    return FrameTake{};
  }
  void frameTaken() override {}

  std::chrono::milliseconds send(const GuideCorrection& c) override {
    ++sent;
    const double ra = c.ra.magnitude / 63.0 * (c.ra.direction ? 1 : -1);
    const double dec = c.dec.magnitude / 63.0 * (c.dec.direction ? 1 : -1);
    x += westX * ra + northX * dec;
    y += westY * ra + northY * dec;
    return std::chrono::milliseconds(0);
  }

  double westX, westY, northX, northY;
  double x = 160.0, y = 120.0;
  bool starGone = false;
  int goneFrames = 0;  // frames from the next on that show no star
  int sent = 0;
};

class CycleCalibration : public ::testing::Test {
 protected:
  void build(double angle, double rate, bool mirrored) {
    rig_ = std::make_unique<PaperRig>(angle, rate, mirrored);
    state_.camera.exposureValue = 170;
    state_.windowLeft = 110;
    state_.windowTop = 70;
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    guider_ = std::make_unique<Guider>(*rig_);
    cycle_ = std::make_unique<AcquisitionCycle>(state_, clock_, *guider_, record_, observers_);
    cycle_->setReport(
        ErrorReport("astreval", [this](const std::string& l) { lines_.push_back(l); }));
    cycle_->setCalibrationKept([this](const std::optional<Calibration>& c) { kept_.push_back(c); });
    ASSERT_TRUE(cycle_->start(rig_.get()));
  }
  // Steps as the timer would, each after its period on the clock; the events they gave.
  std::vector<CalibrationEvent> runUntilEnd() {
    std::vector<CalibrationEvent> events;
    for (int i = 0; i < 5000; ++i) {
      const CycleStep s = cycle_->step();
      events.insert(events.end(), s.calibration.begin(), s.calibration.end());
      if (!events.empty() && (events.back().kind == CalibrationEvent::Kind::Complete ||
                              events.back().kind == CalibrationEvent::Kind::Failed))
        break;
      clock_.advance(static_cast<std::uint32_t>(s.periodMs.value_or(50)));
    }
    return events;
  }
  void findStar() {
    for (int i = 0; i < 2; ++i) {
      cycle_->step();
      clock_.advance(50);
    }
  }

  testing::PtyPair pty_;
  TestTickClock clock_{1000};
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  ParamRecord record_;
  GuideParams& params_ = record_.params;
  std::vector<FrameObserver*> observers_;
  std::unique_ptr<PaperRig> rig_;
  std::unique_ptr<SerialLink> link_;
  std::unique_ptr<Guider> guider_;
  std::unique_ptr<AcquisitionCycle> cycle_;
  std::vector<std::string> lines_;
  std::vector<std::optional<Calibration>> kept_;
};

struct RigCase {
  const char* name;
  double angle;
  bool mirrored;
};

class CycleCalibrationAt : public CycleCalibration,
                           public ::testing::WithParamInterface<RigCase> {};

TEST_P(CycleCalibrationAt, CalibratesThenGuidesTheStarBackAtThatAngle) {
  build(GetParam().angle, 16.5, GetParam().mirrored);
  state_.windowLeft = 116;  // the star 44 px from the window's left edge, off its centre
  EXPECT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::NoStar);
  findStar();
  ASSERT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::Started);
  EXPECT_TRUE(cycle_->calibrating());
  EXPECT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::Running);
  const std::vector<CalibrationEvent> events = runUntilEnd();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, CalibrationEvent::Kind::Started);
  EXPECT_EQ(events.front().x, 160);
  EXPECT_EQ(events.front().y, 120);
  ASSERT_EQ(events.back().kind, CalibrationEvent::Kind::Complete)
      << failureLine(events.back().failure);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, CalibrationEvent::Kind::Step);
    ASSERT_TRUE(events[i].row);
  }
  EXPECT_FALSE(cycle_->calibrating());
  ASSERT_TRUE(cycle_->calibration());
  const Calibration& c = *cycle_->calibration();
  double off = std::fmod(std::abs(c.raAngle() - GetParam().angle), 360.0);
  if (off > 180.0) off = 360.0 - off;
  EXPECT_LT(off, 3.0) << c.raAngle();
  EXPECT_NEAR(c.raRate(), 16.5, 1.0);
  EXPECT_NEAR(c.decRate(), 16.5, 1.0);
  EXPECT_EQ(c.mirrored(), GetParam().mirrored);
  EXPECT_GT(c.madeAt, 0);
  ASSERT_EQ(kept_.size(), 1u);
  EXPECT_EQ(kept_[0], c);
  EXPECT_TRUE(lines_.empty());

  // The run left the star short of its start by whatever the legs did not bring back: the
  // tracking window is centred on it again, so that guiding does not begin at its edge.
  EXPECT_NEAR(state_.windowLeft + 50, std::lround(rig_->x), 1);
  EXPECT_NEAR(state_.windowTop + 50, std::lround(rig_->y), 1);
  EXPECT_EQ(state_.windowLeft + cycle_->starX(), std::lround(rig_->x));

  // Tracking from where the run left the star; pushed 6 px right and 4 px down, the
  // calibrated corrections take it back.
  ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Started);
  const double refX = cycle_->referenceX(), refY = cycle_->referenceY();
  rig_->x += 6.0;
  rig_->y += 4.0;
  for (int i = 0; i < 4; ++i) {
    cycle_->step();
    clock_.advance(50);
  }
  EXPECT_NEAR(rig_->x, refX, 1.0);
  EXPECT_NEAR(rig_->y, refY, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rigs, CycleCalibrationAt,
                         ::testing::Values(RigCase{"unturned", 0, false},
                                           RigCase{"turned90", 90, false},
                                           RigCase{"turned135", 135, false},
                                           RigCase{"turned200_mirrored", 200, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the calibration a camera turned a quarter pushes the star away: the reason the
// run exists. (The uncalibrated guider sends X to right ascension whatever the angle.)
TEST_F(CycleCalibration, UncalibratedAtAQuarterTurnDoesNotBringTheStarBack) {
  build(90, 16.5, false);
  findStar();
  ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Started);
  rig_->x += 6.0;
  for (int i = 0; i < 4; ++i) {
    cycle_->step();
    clock_.advance(50);
  }
  EXPECT_GT(std::hypot(rig_->x - cycle_->referenceX(), rig_->y - cycle_->referenceY()), 3.0);
}

// A frame without the star in the middle of a leg (a cloud, or the fine rule's doubt) is
// waited over: the run takes the next frame and completes with the right angle, in both
// measurements. Before, that one frame failed the run ("the star was lost").
class CycleCalibrationLoss : public CycleCalibration, public ::testing::WithParamInterface<bool> {};

TEST_P(CycleCalibrationLoss, OneFrameWithoutTheStarMidLegIsRiddenOver) {
  build(30, 16.5, false);
  cycle_->setFine(GetParam());
  findStar();
  ASSERT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::Started);
  std::vector<CalibrationEvent> events;
  int steps = 0;
  for (int i = 0; i < 5000; ++i) {
    const CycleStep s = cycle_->step();
    bool stepped = false;
    for (const CalibrationEvent& e : s.calibration) {
      events.push_back(e);
      stepped |= e.kind == CalibrationEvent::Kind::Step;
    }
    if (!events.empty() && (events.back().kind == CalibrationEvent::Kind::Complete ||
                            events.back().kind == CalibrationEvent::Kind::Failed))
      break;
    if (stepped) ++steps;
    if (stepped && (steps == 5 || steps == 16)) {
      // Mid West, then mid North: the frame the run takes after this pulse has no star.
      rig_->goneFrames = 1;
      clock_.advance(5000);
      continue;
    }
    clock_.advance(static_cast<std::uint32_t>(s.periodMs.value_or(50)));
  }
  EXPECT_EQ(rig_->goneFrames, 0);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().kind, CalibrationEvent::Kind::Complete)
      << failureLine(events.back().failure);
  ASSERT_TRUE(cycle_->calibration());
  const Calibration& c = *cycle_->calibration();
  double off = std::fmod(std::abs(c.raAngle() - 30.0), 360.0);
  if (off > 180.0) off = 360.0 - off;
  EXPECT_LT(off, 3.0) << c.raAngle();
  EXPECT_NEAR(c.raRate(), 16.5, 1.0);
  EXPECT_NEAR(c.decRate(), 16.5, 1.0);
  EXPECT_TRUE(lines_.empty());
}

INSTANTIATE_TEST_SUITE_P(Measurements, CycleCalibrationLoss, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "fine" : "whole_pixel");
                         });

TEST_F(CycleCalibration, AFailedRunSaysWhyAndKeepsThePreviousCalibration) {
  build(0, 16.5, false);
  Calibration previous;
  previous.westX = 12.0;
  previous.northY = 12.0;
  cycle_->setCalibration(previous);
  findStar();
  ASSERT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::Started);
  // A few steps, then the star goes behind a cloud.
  for (int i = 0; i < 30; ++i) {
    cycle_->step();
    clock_.advance(50);
  }
  EXPECT_TRUE(cycle_->calibrating());
  rig_->starGone = true;
  const std::vector<CalibrationEvent> events = runUntilEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, CalibrationEvent::Kind::Failed);
  EXPECT_EQ(events.back().failure, CalibrationFailure::StarLost);
  ASSERT_TRUE(cycle_->calibration());
  EXPECT_EQ(*cycle_->calibration(), previous);
  EXPECT_TRUE(kept_.empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "astreval: " + failureLine(CalibrationFailure::StarLost));
}

TEST_F(CycleCalibration, NotWhileTrackingAndClearedOnRequest) {
  build(0, 16.5, false);
  findStar();
  ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Started);
  EXPECT_EQ(cycle_->startCalibration(), AcquisitionCycle::CalibrationStart::Tracking);
  EXPECT_EQ(rig_->sent, 0);
  Calibration c;
  c.westX = 12.0;
  c.northY = 12.0;
  cycle_->setCalibration(c);
  EXPECT_TRUE(guider_->calibration());
  cycle_->clearCalibration();
  EXPECT_FALSE(cycle_->calibration());
  EXPECT_FALSE(guider_->calibration());
  ASSERT_EQ(kept_.size(), 1u);
  EXPECT_FALSE(kept_[0]);
}

// The mount's declination moved since the calibration: the right-ascension speed the
// guider uses goes with its cosine; on the other side of the pier declination turns over.
TEST_F(CycleCalibration, TheGuiderUsesTheCalibrationWhereTheMountPointsNow) {
  build(0, 16.5, false);
  MountPointing where{60.0, 1};
  cycle_->setMountPointing([&] { return where; });
  Calibration c;
  c.westX = 20.0;
  c.northY = 10.0;
  c.declination = 0.0;
  c.pierSide = 1;
  cycle_->setCalibration(c);
  findStar();
  ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Started);
  cycle_->step();
  ASSERT_TRUE(guider_->calibration());
  EXPECT_NEAR(guider_->calibration()->westX, 10.0, 1e-9);
  EXPECT_EQ(guider_->calibration()->northY, 10.0);
  where.pierSide = 0;
  clock_.advance(50);
  cycle_->step();
  EXPECT_EQ(guider_->calibration()->northY, -10.0);
  // What is kept is the calibration as it was made.
  EXPECT_EQ(*cycle_->calibration(), c);
}

}  // namespace
}  // namespace astreval
