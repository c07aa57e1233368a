// SPDX-License-Identifier: GPL-3.0-or-later
// The acquisition cycle with no window at all: a frame source handing over frames with one
// star, the guider on another output, and what each step says it did.
#include "guiding/acquisition_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "guiding/exposure.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

// Frames of a dark sky with a 3 x 3 star at (x, y); the next one given by moveStar.
class StarSource final : public FrameSource {
 public:
  bool start() override { return true; }
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double exposureMs) override {
    prepared.push_back(exposureMs);
    return lost ? LinkResult::Lost : LinkResult::Ok;
  }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override {
    if (lost) return FrameTake{FrameStatus::Lost, false};
    if (pending) return FrameTake{FrameStatus::Pending, false};
    live.fill(2);
    for (int r = -1; r <= 1; ++r)
      for (int c = -1; c <= 1; ++c) live.at(y + r, x + c) = 60;
    FrameTake take;
    if (darkRequested) {
      dark = live;
      darkRequested = false;
      take.darkServed = true;
    }
    return take;
  }
  void frameTaken() override { ++taken; }
  double exposureTaken(double exposureMs) override {
    return longestMs > 0.0 ? std::min(exposureMs, longestMs) : exposureMs;
  }
  void nextExposureAfter(std::chrono::milliseconds motion) override {
    motions.push_back(motion);
    takenBeforeMotion.push_back(taken);
  }

  double longestMs = 0.0;  // the camera's longest exposure; 0: none
  int x = 160;
  int y = 120;
  bool lost = false;
  bool pending = false;
  int taken = 0;
  std::vector<double> prepared;
  std::vector<std::chrono::milliseconds> motions;  // as the cycle told them
  std::vector<int> takenBeforeMotion;              // frames taken when each was told
};

// Keeps what it was given, and says each motion lasts `motion`.
class KeptCorrections final : public MountOutput {
 public:
  std::chrono::milliseconds send(const GuideCorrection& correction) override {
    sent.push_back(correction);
    return motion;
  }
  std::vector<GuideCorrection> sent;
  std::chrono::milliseconds motion{0};
};

class AcquisitionCycleTest : public ::testing::Test {
 protected:
  AcquisitionCycleTest() {
    state_.camera.exposureValue = 170;  // a short exposure: the camera times it
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    guider_ = std::make_unique<Guider>(output_);
    cycle_ = std::make_unique<AcquisitionCycle>(state_, clock_, *guider_, record_, observers_);
  }

  testing::PtyPair pty_;
  TestTickClock clock_{1000};
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  ParamRecord record_;
  GuideParams& params_ = record_.params;
  std::vector<FrameObserver*> observers_;
  std::unique_ptr<SerialLink> link_;
  std::unique_ptr<Guider> guider_;
  KeptCorrections output_;
  StarSource source_;
  std::unique_ptr<AcquisitionCycle> cycle_;
};

TEST_F(AcquisitionCycleTest, TrackWaitsForAStarThenEachFrameIsGuided) {
  ASSERT_TRUE(cycle_->start(&source_));
  // The star at frame (160, 120), in the middle of the window at (110, 70).
  EXPECT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Waiting);

  // The first frame only sets the automatic threshold (below it, no level is a star's).
  const CycleStep first = cycle_->step();
  ASSERT_TRUE(first.measurement.has_value());
  EXPECT_EQ(first.periodMs, kShortExposurePeriodMs);
  EXPECT_EQ(first.measurement->maxLevel, 60);
  EXPECT_EQ(first.measurement->starPixels, 0);
  EXPECT_FALSE(first.trackingStarted);
  EXPECT_TRUE(cycle_->trackWaiting());

  // The second measures the star: its position becomes the reference, nothing is sent.
  const CycleStep star = cycle_->step();
  ASSERT_TRUE(star.measurement.has_value());
  EXPECT_EQ(star.measurement->starPixels, 9);
  EXPECT_TRUE(star.trackingStarted);
  EXPECT_FALSE(star.correction.has_value());
  EXPECT_TRUE(cycle_->tracking());
  EXPECT_EQ(cycle_->referenceX(), 160);
  EXPECT_EQ(cycle_->referenceY(), 120);
  EXPECT_TRUE(output_.sent.empty());

  source_.x += 3;  // the star moves 3 px right and 2 px up
  source_.y -= 2;
  const CycleStep second = cycle_->step();
  ASSERT_TRUE(second.correction.has_value());
  EXPECT_EQ(second.correction->ra.offset, -3);
  EXPECT_EQ(second.correction->dec.offset, 2);
  ASSERT_EQ(output_.sent.size(), 1u);
  EXPECT_EQ(output_.sent[0].bytes, second.correction->bytes);
  EXPECT_EQ(source_.taken, 3);
  EXPECT_EQ(source_.prepared, std::vector<double>(3, exposureTimeOf(170)));
  EXPECT_TRUE(pty_.readAvailable().empty());
}

TEST_F(AcquisitionCycleTest, APendingFrameIsLookedForSoonAndALostCameraEndsTheSteps) {
  ASSERT_TRUE(cycle_->start(&source_));
  state_.camera.exposureValue = 300;  // long: the cycle times it
  source_.pending = true;
  clock_.advance(30'000);  // past the exposure of 300 (18.8 s)
  const CycleStep pending = cycle_->step();
  EXPECT_TRUE(pending.ran);
  EXPECT_FALSE(pending.measurement.has_value());
  EXPECT_EQ(pending.periodMs, kShortExposurePeriodMs);

  EXPECT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Waiting);
  source_.lost = true;
  const CycleStep lost = cycle_->step();
  EXPECT_TRUE(lost.cameraLost);
  EXPECT_TRUE(lost.trackAbandoned);
  EXPECT_FALSE(cycle_->cameraPresent());
  EXPECT_FALSE(cycle_->trackWaiting());
  const std::size_t prepared = source_.prepared.size();
  EXPECT_FALSE(cycle_->step().ran);
  EXPECT_EQ(source_.prepared.size(), prepared);  // the source is not called again
  EXPECT_TRUE(output_.sent.empty());
}

// A long exposure is timed by what the source really takes: a camera whose longest exposure
// is shorter than the panel's gives frames at its own pace, not one panel period apart.
struct TakenCase {
  const char* name;
  std::uint16_t exposureValue;
  double longestMs;  // the camera's; 0: no limit
};

class AcquisitionCycleTaken : public AcquisitionCycleTest,
                              public ::testing::WithParamInterface<TakenCase> {};

TEST_P(AcquisitionCycleTaken, LongExposuresAreTimedByTheExposureTheSourceTakes) {
  const TakenCase c = GetParam();
  state_.camera.exposureValue = c.exposureValue;
  source_.longestMs = c.longestMs;
  const double panel = exposureTimeOf(c.exposureValue);
  const double taken = c.longestMs > 0.0 ? std::min(panel, c.longestMs) : panel;
  ASSERT_TRUE(cycle_->start(&source_));
  cycle_->restartExposure();
  clock_.advance(2001);  // past the first exposure
  const CycleStep first = cycle_->step();
  ASSERT_TRUE(first.measurement.has_value());
  EXPECT_DOUBLE_EQ(cycle_->exposureTime(), taken);
  EXPECT_EQ(first.periodMs, longExposurePeriod(taken));
  for (int frame = 2; frame <= 4; ++frame) {
    // Not before the exposure taken has run out; at once after it.
    clock_.advance(static_cast<std::uint32_t>(std::floor(taken)));
    const CycleStep early = cycle_->step();
    EXPECT_FALSE(early.measurement.has_value()) << frame;
    EXPECT_EQ(early.periodMs, longExposurePeriod(taken)) << frame;
    clock_.advance(1);
    EXPECT_TRUE(cycle_->step().measurement.has_value()) << frame;
    EXPECT_EQ(source_.taken, frame);
  }
  // The source is still told the panel's exposure: it says once what it takes instead.
  EXPECT_EQ(source_.prepared.back(), panel);
}

INSTANTIATE_TEST_SUITE_P(
    Exposures, AcquisitionCycleTaken,
    ::testing::Values(TakenCase{"FourSecondsOnAHalfSecondCamera", 264, 500.0},
                      TakenCase{"NineteenSecondsOnAOneSecondCamera", 300, 1000.0},
                      TakenCase{"TwoSecondsWithinTheLongest", 248, 3.6e6},
                      TakenCase{"OneSecondWithoutALimit", 232, 0.0}),
    [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

// Each frame taken is followed by the word of when the next exposure may begin: at once
// while nothing is guided, after the motion the mount output said while tracking. A
// frame measured again without being taken says nothing to the source.
TEST_F(AcquisitionCycleTest, EachTakenFrameTellsTheSourceHowLongTheMountMoves) {
  using std::chrono::milliseconds;
  output_.motion = milliseconds(730);
  ASSERT_TRUE(cycle_->start(&source_));
  EXPECT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Waiting);
  cycle_->step();  // the threshold
  ASSERT_TRUE(cycle_->step().trackingStarted);
  source_.x += 3;
  const CycleStep guided = cycle_->step();
  ASSERT_TRUE(guided.correction.has_value());
  EXPECT_EQ(source_.motions,
            (std::vector<milliseconds>{milliseconds(0), milliseconds(0), milliseconds(730)}));
  EXPECT_EQ(source_.takenBeforeMotion, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(guider_->lastMotion(), milliseconds(730));

  const CycleStep again = cycle_->measureLiveFrame();
  ASSERT_TRUE(again.correction.has_value());
  EXPECT_EQ(output_.sent.size(), 2u);
  EXPECT_EQ(source_.motions.size(), 3u);

  // Tracking stopped: nothing moves, the next exposure begins at once.
  EXPECT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Stopped);
  cycle_->step();
  EXPECT_EQ(source_.motions.back(), milliseconds(0));
  EXPECT_EQ(output_.sent.size(), 2u);
}

// What the guide log is shown of a guided frame.
class ShownParams final : public FrameObserver {
 public:
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& frame) override {
    if (frame.correction == nullptr) return;
    params.push_back(frame.params);
    bytes.push_back(frame.correction->bytes);
  }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::vector<GuideParams> params;
  std::vector<std::array<std::uint8_t, 4>> bytes;
};

// The cycle computes every correction from the parameters it was given, whatever other
// copy there is. (The shared state no longer points at any parameters: both rows run the
// same set-up now.)
TEST(AcquisitionCycleParams, TheCorrectionUsesTheParametersTheLogIsShown) {
  ParamRecord record;
  GuideParams& given = record.params;
  given.raDriftSpeed = 2.5;  // arcsec per second: four times the defaults' correction
  given.decDriftSpeed = 40.0;
  GuideParams other;  // the defaults
  for (GuideParams* pointed : {static_cast<GuideParams*>(nullptr), &other}) {
    SCOPED_TRACE(pointed ? "the state points at other parameters" : "the state points at none");
    testing::PtyPair pty;
    TestTickClock clock{1000};
    RecordingMessageBoxes boxes;
    ProgramState state;
    state.camera.exposureValue = 170;
    ComPortMap ports;
    ports.map(1, pty.slavePath());
    SerialLink link(clock, boxes, ports);
    KeptCorrections output;
    Guider guider(output);
    ShownParams shown;
    const std::vector<FrameObserver*> observers{&shown};
    AcquisitionCycle cycle(state, clock, guider, record, observers);
    StarSource source;
    ASSERT_TRUE(cycle.start(&source));
    cycle.step();  // the automatic threshold
    cycle.step();  // the star
    ASSERT_EQ(cycle.toggleTracking(), AcquisitionCycle::TrackPress::Started);
    source.x += 3;
    source.y -= 3;
    const CycleStep guided = cycle.step();
    ASSERT_TRUE(guided.correction.has_value());

    const GuideCorrection expected = computeCorrection(-3, 3, given, false, false);
    const GuideCorrection defaults = computeCorrection(-3, 3, other, false, false);
    ASSERT_NE(expected.bytes, defaults.bytes);  // the case tells the two apart
    EXPECT_EQ(guided.correction->bytes, expected.bytes);
    ASSERT_EQ(output.sent.size(), 1u);
    EXPECT_EQ(output.sent[0].bytes, expected.bytes);
    ASSERT_EQ(shown.params.size(), 1u);
    EXPECT_EQ(shown.params[0], given);
    EXPECT_EQ(shown.bytes[0], expected.bytes);
  }
}

}  // namespace
}  // namespace astreval
