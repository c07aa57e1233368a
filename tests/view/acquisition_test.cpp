// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "sim/sim_camera.h"
#include "sim/sky.h"
#include "tests/view/view_rig.h"
#include "ui/label_button.h"
#include "view/exposure.h"

namespace astreval::testing {
namespace {

// Counts every register access on its way to the camera behind it.
class CountingPort final : public PortIo {
 public:
  explicit CountingPort(PortIo& inner) : inner_(inner) {}
  std::uint8_t read(std::uint16_t address) override {
    ++accesses;
    return inner_.read(address);
  }
  void write(std::uint16_t address, std::uint8_t value) override {
    ++accesses;
    inner_.write(address, value);
  }
  std::uint64_t accesses = 0;

 private:
  PortIo& inner_;
};

// The program's windows on the simulated camera; ticks driven by hand on the test clock.
class AcquisitionTest : public ::testing::Test {
 protected:
  void open(SimCamera::Settings settings = {}) {
    camera = std::make_unique<SimCamera>(sky, rig.clock, settings);
    port = std::make_unique<CountingPort>(*camera);
    rig.open(port.get());
    setup = view().exposureStart();
  }
  CameraView& view() { return rig.view(); }
  void setCode(std::uint16_t code) {
    rig.state.camera.exposureCode = code;
    rig.window->ShowExposure();
  }
  // The first tick, 500 ms after set-up: the box, the wait to 2000 ms, the first step.
  void firstTick() {
    rig.clock.set(setup + 500);
    view().onTick();
  }

  ViewRig rig;
  // The kinder image motion of before (an eighth of the FWHM): these tests are about the
  // view measuring and drawing the star, which the default 20 cm aperture's motion would
  // move by more than their 2 px.
  Sky sky{[] {
    SkySettings settings;
    settings.jitter = 0.125;
    return settings;
  }()};
  std::unique_ptr<SimCamera> camera;
  std::unique_ptr<CountingPort> port;
  std::uint32_t setup = 0;
};

TEST_F(AcquisitionTest, StartUpBoxNamesThePortMode) {
  struct Row {
    bool present, bidirectional;
    const char* text;
    const char* caption;
  };
  const Row rows[] = {{true, true, "Mode bidirectionnel", "Quickcam sur LPT1"},
                      {true, false, "Mode unidirectionnel", "Quickcam sur LPT1"},
                      {false, true, "Pas de caméra", "Erreur"}};
  for (const Row& row : rows) {
    rig.boxes.boxes.clear();
    SimCamera::Settings settings;
    settings.present = row.present;
    settings.bidirectionalPort = row.bidirectional;
    open(settings);
    EXPECT_EQ(view().cameraPresent(), row.present);
    EXPECT_EQ(view().bidirectional(), row.present && row.bidirectional);
    firstTick();
    view().onTick();
    ASSERT_EQ(rig.boxes.boxes.size(), 1u) << row.text;
    EXPECT_EQ(rig.boxes.boxes[0], (RecordingMessageBoxes::Box{row.text, row.caption}));
    EXPECT_EQ(camera->framesSent(), row.present ? 2u : 0u) << row.text;
  }
}

TEST_F(AcquisitionTest, NoCameraNoStepEverTouchesThePort) {
  SimCamera::Settings absent;
  absent.present = false;
  open(absent);
  const std::uint64_t atStartUp = port->accesses;  // detection only
  firstTick();
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(100);
    view().onTick();
    sendMouse(view(), QEvent::MouseMove, 100, 100, Qt::NoButton, Qt::NoButton);
  }
  EXPECT_EQ(port->accesses, atStartUp);
}

TEST_F(AcquisitionTest, FirstTickWaitsUntilMoreThan2000MsAfterSetUp) {
  open();
  firstTick();
  EXPECT_EQ(camera->framesSent(), 1u);
  // The frame was asked for only once more than 2000 ms had passed.
  EXPECT_GT(camera->lastExposureMs(), 0.0);
  EXPECT_GE(rig.clock.GetTickCount(), setup + 2001);
  EXPECT_EQ(view().timerPeriod(), kShortExposurePeriodMs);  // code 160 is short
}

TEST_F(AcquisitionTest, MouseMoveRunsAStepAtEqualityTheTickOnlyPastIt) {
  open();
  setCode(264);  // long
  rig.clock.set(setup + 1999);
  sendMouse(view(), QEvent::MouseMove, 10, 10, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(view().timerPeriod(), CameraView::kFirstTickPeriodMs);  // no step yet
  rig.clock.set(setup + 2000);
  const std::uint64_t before = port->accesses;
  sendMouse(view(), QEvent::MouseMove, 10, 10, Qt::NoButton, Qt::NoButton);
  // A step ran: settings uploaded, timer re-armed for the long exposure, no frame read.
  EXPECT_GT(port->accesses, before);
  EXPECT_EQ(view().timerPeriod(), 3945);
  EXPECT_NEAR(view().exposureTime(), 3954.99, 0.01);
  EXPECT_EQ(camera->framesSent(), 0u);
  EXPECT_TRUE(view().firstTick());  // a move shows no box
}

TEST_F(AcquisitionTest, Exposure210IsShort211IsLong) {
  open();
  setCode(210);
  firstTick();
  EXPECT_EQ(view().timerPeriod(), 50);
  EXPECT_EQ(rig.state.camera.brightness, 210);
  view().onTick();
  EXPECT_EQ(camera->registers().brightness, 210);  // sent at the next step
  EXPECT_EQ(camera->framesSent(), 2u);
  const std::uint32_t frozenStart = view().exposureStart();

  setCode(211);
  view().onTick();  // long: the last long exposure (the first 2 s) is long over
  EXPECT_NEAR(view().exposureTime(), 398.39, 0.01);
  EXPECT_EQ(view().timerPeriod(), 388);
  EXPECT_EQ(camera->framesSent(), 3u);
  EXPECT_EQ(camera->registers().brightness, 210);  // this step still sent the old value
  EXPECT_EQ(rig.state.camera.brightness, 255);
  EXPECT_NE(view().exposureStart(), frozenStart);  // counted from this frame's read

  // The timer fires 10 ms early; the tick waits out the rest, strictly past T.
  const std::uint32_t readEnd = view().exposureStart();
  rig.clock.set(readEnd + 388);
  view().onTick();
  EXPECT_EQ(camera->framesSent(), 4u);
  EXPECT_EQ(camera->registers().brightness, 255);
  EXPECT_NEAR(camera->lastExposureMs(), 399.0, 1.0);
}

TEST_F(AcquisitionTest, AfterA4sExposureShortTicksWaitOnceThenRunFreely) {
  open();
  setCode(264);
  firstTick();  // re-arms for 4 s, reads nothing yet
  EXPECT_EQ(camera->framesSent(), 0u);
  rig.clock.set(setup + 2001 + 3945);
  view().onTick();
  ASSERT_EQ(camera->framesSent(), 1u);
  const std::uint32_t lastLong = view().exposureStart();

  setCode(160);  // short
  view().onTick();
  EXPECT_EQ(camera->framesSent(), 2u);
  EXPECT_GE(elapsedTicks(rig.clock.GetTickCount(), lastLong), 3955);
  EXPECT_EQ(view().exposureStart(), lastLong);  // frozen in short exposure

  const std::uint32_t before = rig.clock.GetTickCount();
  const std::uint64_t idles = rig.clock.idleCalls();
  view().onTick();
  EXPECT_EQ(camera->framesSent(), 3u);
  // No wait: only the camera's own handshakes let time pass.
  EXPECT_LT(rig.clock.GetTickCount() - before, 100u);
  EXPECT_LT(rig.clock.idleCalls() - idles, 100u);
}

TEST_F(AcquisitionTest, DarkFrameTakenFromTheNextFrameAndCaptionRestored) {
  open();
  firstTick();
  view().darkButton().click();
  EXPECT_EQ(view().darkButton().caption(), QStringLiteral("En cours"));
  view().onTick();
  EXPECT_FALSE(view().darkRequested());
  EXPECT_EQ(view().darkButton().caption(), QStringLiteral("Acq Noir"));
  EXPECT_EQ(view().darkFrame(), camera->lastFrame());
}

TEST_F(AcquisitionTest, LostCameraIsReportedOnceAndLeftAlone) {
  // Enough handshakes for the start-up and about two frames.
  SimCamera::Settings failing;
  failing.faultAfterEdges = 90000;
  open(failing);
  firstTick();
  for (int i = 0; i < 6; ++i) view().onTick();
  EXPECT_FALSE(view().cameraPresent());
  ASSERT_EQ(rig.boxes.boxes.size(), 2u);
  EXPECT_EQ(rig.boxes.boxes[1], (RecordingMessageBoxes::Box{"Caméra perdue", "Erreur"}));
  const std::uint64_t accesses = port->accesses;
  for (int i = 0; i < 4; ++i) {
    rig.clock.advance(100);
    view().onTick();
    sendMouse(view(), QEvent::MouseMove, 100, 100, Qt::NoButton, Qt::NoButton);
  }
  EXPECT_EQ(port->accesses, accesses);
  EXPECT_EQ(rig.boxes.boxes.size(), 2u);
}

TEST_F(AcquisitionTest, ShowFrameMeasuresTheStarAndDrawsItsCrossHair) {
  open();
  firstTick();
  // The threshold comes from the frame before; the first frame was exposed with the
  // start-up register value, so the star counts from the third frame on.
  for (int i = 0; i < 3; ++i) view().onTick();
  // The sky's guide star sits at (160, 120): (50, 50) in the window at (110, 70).
  EXPECT_NEAR(rig.state.starX, 50, 2);
  EXPECT_NEAR(rig.state.starY, 50, 2);
  EXPECT_EQ(pixel(view().surface(), 2 * rig.state.starX + 112, 260), RGB(255, 255, 0));
  EXPECT_EQ(view().liveFrame(), camera->lastFrame());
}

}  // namespace
}  // namespace astreval::testing
