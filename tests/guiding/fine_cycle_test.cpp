// SPDX-License-Identifier: GPL-3.0-or-later
// The acquisition cycle in the fine mode, with no window: a source of frames with one
// star placed to a fraction of a pixel, or of a sensor's images binned for the frame; the
// guider on an output that keeps what it was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "camera/frame_fit.h"
#include "guiding/acquisition_cycle.h"
#include "guiding/exposure.h"
#include "guiding/fine_control.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

// The light of a Gaussian star falling on pixel (x, y): its centre at (cx, cy).
double lightOn(int x, int y, double cx, double cy, double sigma, double total) {
  const auto cdf = [&](double t) { return 0.5 * std::erfc(-t / (sigma * std::sqrt(2.0))); };
  return total * (cdf(x + 0.5 - cx) - cdf(x - 0.5 - cx)) * (cdf(y + 0.5 - cy) - cdf(y - 0.5 - cy));
}

// Frames of levels: a dark sky, a star at (x, y) of `total` levels (0: none), a hot column
// at hotColumn (-1: none).
class FineSource : public FrameSource {
 public:
  bool start() override { return true; }
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double) override { return LinkResult::Ok; }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override {
    live.fill(3);
    for (int r = 0; r < FrameBuffer::kRows; ++r) {
      for (int c = 0; c < FrameBuffer::kColumns; ++c) {
        double v = 3.0;
        if (total > 0) v += lightOn(c, r, x, y, 1.5, total);
        if (c >= hotColumn && c < hotColumn + hotWidth) v = hotLevel;
        live.at(r, c) = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 63L));
      }
    }
    FrameTake take;
    if (darkRequested) {
      dark = live;
      darkRequested = false;
      take.darkServed = true;
    }
    return take;
  }
  void frameTaken() override {}
  void setFine(bool on) override { fineAsked.push_back(on); }

  double x = 160.3;
  double y = 120.6;
  double total = 600.0;
  int hotColumn = -1;
  int hotWidth = 1;
  double hotLevel = 50.0;
  std::vector<bool> fineAsked;
};

// A 1280 x 1024 sensor with a star on it, fitted into the frame (binned 4 x 4) as an INDI
// camera's image is; the sensor image is kept for the fine measurement.
class SensorSource final : public FineSource {
 public:
  SensorSource() {
    image_.width = 1280;
    image_.height = 1024;
    image_.counts.resize(std::size_t(1280) * 1024);
  }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer&, bool&) override {
    for (int r = 0; r < image_.height; ++r) {
      for (int c = 0; c < image_.width; ++c) {
        const double v = 1000.0 + lightOn(c, r, sx, sy, 2.5, 60000.0);
        image_.counts[std::size_t(r) * image_.width + c] =
            static_cast<std::uint16_t>(std::lround(v));
      }
    }
    fitter_.fit(image_, 200, 150, live);
    return FrameTake{};
  }
  const SensorImage* sensorImage() const override { return &image_; }
  FrameGeometry sensorGeometry() const override { return fitter_.geometry(); }

  double sx = 641.3;  // sensor pixels
  double sy = 511.8;

 private:
  SensorImage image_;
  FrameFitter fitter_;
};

class KeptCorrections final : public MountOutput {
 public:
  std::chrono::milliseconds send(const GuideCorrection& correction) override {
    sent.push_back(correction);
    return std::chrono::milliseconds(0);
  }
  std::vector<GuideCorrection> sent;
};

class FineCycleTest : public ::testing::Test {
 protected:
  FineCycleTest() {
    state_.camera.exposureValue = 170;
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    guider_ = std::make_unique<Guider>(output_);
    cycle_ = std::make_unique<AcquisitionCycle>(state_, clock_, *guider_, record_, observers_);
  }

  // Starts the camera, lets the threshold settle and tracking start on a star.
  void startTracking(FineSource& source) {
    ASSERT_TRUE(cycle_->start(&source));
    cycle_->setFine(true);
    ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Waiting);
    for (int i = 0; i < 3 && !cycle_->tracking(); ++i) cycle_->step();
    ASSERT_TRUE(cycle_->tracking());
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
  std::unique_ptr<AcquisitionCycle> cycle_;
};

// A move of less than a pixel is seen and corrected as the fine control computes it; the
// whole-pixel reference would see none of it.
TEST_F(FineCycleTest, SubPixelMovesAreCorrected) {
  FineSource source;
  // Each frame's offsets as the control corrects them alone: no drift learned from the
  // moves before (the control's own tests show the learning).
  FineSettings noDrift;
  noDrift.raDriftLearning = noDrift.decDriftLearning = 0.0;
  // The right ascension share of 0.4 at this fixture's short frames (the control takes
  // them as 0.5 s ones, where the share is half the one set).
  noDrift.raAggressiveness = 0.8;
  cycle_->setFineSettings(noDrift);
  startTracking(source);
  EXPECT_NEAR(cycle_->fineReferenceX(), 160.3, 0.05);
  EXPECT_NEAR(cycle_->fineReferenceY(), 120.6, 0.05);
  EXPECT_EQ(source.fineAsked, std::vector<bool>{true});

  struct Move {
    double dx, dy;
  };
  for (const Move& m : {Move{0.6, -0.4}, Move{-0.35, 0.45}, Move{1.3, 0.9}}) {
    source.x = 160.3 + m.dx;
    source.y = 120.6 + m.dy;
    const CycleStep step = cycle_->step();
    ASSERT_TRUE(step.fine.has_value());
    ASSERT_TRUE(step.correction.has_value());
    EXPECT_EQ(step.fine->loss, FineLoss::None);
    EXPECT_NEAR(step.fine->dX, -m.dx, 0.08) << m.dx;
    EXPECT_NEAR(step.fine->dY, -m.dy, 0.08) << m.dy;
    EXPECT_GT(step.fine->measurement.snr, 6.0);
    // What went out is the fine control's correction of the measured offsets.
    FineControl control(noDrift);
    control.setFramePeriodMs(guider_->fineControl().framePeriodMs());
    const GuideCorrection expected =
        control.correct(FineOffsets{step.fine->dX, step.fine->dY}, params_, false, false);
    EXPECT_EQ(step.correction->ra.magnitude, expected.ra.magnitude);
    EXPECT_GT(step.correction->ra.magnitude, 0);
    EXPECT_EQ(output_.sent.back().bytes, step.correction->bytes);
    source.x = 160.3;  // back on the reference: nothing to do on either axis
    source.y = 120.6;
    const CycleStep back = cycle_->step();
    ASSERT_TRUE(back.correction.has_value());
    EXPECT_EQ(back.correction->ra.magnitude, 0);
    EXPECT_EQ(back.correction->dec.magnitude, 0);
  }
  EXPECT_TRUE(pty_.readAvailable().empty());
}

// The fine control is told how long a frame lasts (a pulse runs until the next frame's
// replaces it): the exposure of the frame just guided.
TEST_F(FineCycleTest, TheControlIsToldHowLongAFrameLasts) {
  FineSource source;
  EXPECT_EQ(guider_->fineControl().framePeriodMs(), 0.0);
  startTracking(source);
  const CycleStep step = cycle_->step();
  ASSERT_TRUE(step.correction.has_value());
  EXPECT_GT(guider_->fineControl().framePeriodMs(), 0.0);
  EXPECT_DOUBLE_EQ(guider_->fineControl().framePeriodMs(),
                   exposureTimeOf(state_.camera.exposureValue));
}

// A cloud takes the star and a hot column stands in the window: the whole-pixel rule
// takes the column for the star and drives the mount at it, frame after frame; the fine
// rule holds the position, sends nothing, and guides again when the star is back.
TEST_F(FineCycleTest, CloudAndHotColumnNeverDriveTheMount) {
  for (const bool fine : {false, true}) {
    SCOPED_TRACE(fine ? "fine" : "whole-pixel");
    cycle_ = std::make_unique<AcquisitionCycle>(state_, clock_, *guider_, record_, observers_);
    FineSource source;
    source.total = 2000.0;  // enough star pixels for the whole-pixel rule too
    ASSERT_TRUE(cycle_->start(&source));
    cycle_->setFine(fine);
    ASSERT_EQ(cycle_->toggleTracking(), AcquisitionCycle::TrackPress::Waiting);
    for (int i = 0; i < 3 && !cycle_->tracking(); ++i) cycle_->step();
    ASSERT_TRUE(cycle_->tracking());
    source.total = 0.0;
    source.hotColumn = 130;
    int driven = 0;
    for (int i = 0; i < 4; ++i) {
      const CycleStep step = cycle_->step();
      ASSERT_TRUE(step.correction.has_value());
      if (step.correction->ra.magnitude > 0) ++driven;
      if (fine) {
        EXPECT_TRUE(step.measurement->starLost);
        EXPECT_NE(step.fine->loss, FineLoss::None);
        EXPECT_EQ(step.fine->dX, 0.0);
        EXPECT_EQ(step.fine->dY, 0.0);
        EXPECT_EQ(cycle_->starX() + state_.windowLeft, cycle_->referenceX());
      }
    }
    if (fine) {
      EXPECT_EQ(driven, 0);
      source.total = 2000.0;  // the cloud passes
      source.x += 1.0;
      const CycleStep back = cycle_->step();
      EXPECT_FALSE(back.measurement->starLost);
      EXPECT_EQ(back.fine->loss, FineLoss::None);
      EXPECT_GT(back.correction->ra.magnitude, 0);
      EXPECT_NEAR(back.fine->dX, -1.0, 0.08);
    } else {
      // The fault the fine rule mends: every frame once the threshold came down to the
      // column (the first after the cloud still follows the star's brightest level).
      EXPECT_GE(driven, 3);
    }
  }
}

// With a dark frame the fine mode uses its bad-pixel map: a hot column two pixels wide
// (which no 3 x 3 median removes), hotter in the live frame than in the dark one so that
// the subtraction leaves it brighter than the star, does not take the star.
TEST_F(FineCycleTest, DarkFramesHotColumnIsSetAside) {
  FineSource source;
  ASSERT_TRUE(cycle_->start(&source));
  source.total = 0.0;
  source.hotColumn = 140;
  source.hotWidth = 2;
  source.hotLevel = 25.0;
  cycle_->requestDark();
  cycle_->step();
  source.hotLevel = 60.0;
  source.total = 300.0;
  cycle_->setUseDark(true);
  startTracking(source);
  EXPECT_NEAR(cycle_->fineReferenceX(), 160.3, 0.1);
  source.x += 0.5;
  const CycleStep step = cycle_->step();
  ASSERT_TRUE(step.fine.has_value());
  EXPECT_EQ(step.fine->loss, FineLoss::None);
  EXPECT_NEAR(step.fine->dX, -0.5, 0.1);
  EXPECT_GT(step.fine->measurement.hotPixels, 0);
}

// Fine off (the default), the step has no fine measurement and the whole-pixel
// correction goes out as before.
TEST_F(FineCycleTest, OffByDefault) {
  FineSource source;
  source.total = 2000.0;
  ASSERT_TRUE(cycle_->start(&source));
  EXPECT_FALSE(cycle_->fine());
  cycle_->toggleTracking();
  for (int i = 0; i < 3 && !cycle_->tracking(); ++i) cycle_->step();
  ASSERT_TRUE(cycle_->tracking());
  source.x += 3.0;
  const CycleStep step = cycle_->step();
  EXPECT_FALSE(step.fine.has_value());
  ASSERT_TRUE(step.correction.has_value());
  EXPECT_EQ(step.correction->bytes,
            computeCorrection(step.correction->ra.offset, step.correction->dec.offset, params_,
                              false, false)
                .bytes);
  EXPECT_TRUE(source.fineAsked.empty());
}

// On a sensor's own image: the star is measured on the sensor's pixels under the tracking
// window, and its move comes back in frame pixels (sensor pixels over the binning).
TEST_F(FineCycleTest, MeasuredOnTheSensorsOwnImage) {
  SensorSource source;
  startTracking(source);
  // 1280 x 1024 is binned 4 x 4 into 320 x 256, 8 binned rows cut off the top.
  const double frameX = (641.3 + 0.5) / 4 - 0.5 + 0;
  const double frameY = (511.8 + 0.5) / 4 - 0.5 - 8;
  EXPECT_NEAR(cycle_->fineReferenceX(), frameX, 0.02);
  EXPECT_NEAR(cycle_->fineReferenceY(), frameY, 0.02);
  struct Move {
    double dx, dy;  // sensor pixels
  };
  for (const Move& m : {Move{0.3, -0.2}, Move{-1.7, 2.6}, Move{5.0, 0.0}}) {
    source.sx = 641.3 + m.dx;
    source.sy = 511.8 + m.dy;
    const CycleStep step = cycle_->step();
    ASSERT_TRUE(step.fine.has_value());
    EXPECT_EQ(step.fine->sensorFactor, 4);
    EXPECT_EQ(step.fine->loss, FineLoss::None);
    EXPECT_NEAR(step.fine->dX * 4, -m.dx, 0.05) << m.dx;
    EXPECT_NEAR(step.fine->dY * 4, -m.dy, 0.05) << m.dy;
  }
}

}  // namespace
}  // namespace astreval
