// SPDX-License-Identifier: GPL-3.0-or-later
// The closed loop through a real indiserver: the program on its built-in sky and camera,
// guiding the INDI telescope simulator by timed pulses, the sky following the telescope's
// reported coordinates on top of its own drift. Real time: two minutes a case.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/indi_mount.h"
#include "guiding/acquisition_cycle.h"
#include "guiding/calibration_run.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/param_file.h"
#include "panel/main_window.h"
#include "platform/error_report.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "sim/sim_options.h"
#include "state/program_state.h"
#include "tests/support/indi_server.h"
#include "tests/support/indi_telescope.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"
#include "ui/label_button.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::kTelescope;
using testing::waitUntil;

constexpr std::uint16_t kOneSecondCode = 233;  // an exposure of 1.03 s
constexpr double kSimulatorGuideRate = 0.5;    // x sidereal, the driver's default
constexpr double kSkyDrift = 20.0;             // arcsec per minute, on both axes
constexpr std::chrono::seconds kGuidingTime{120};
constexpr double kFocalLength = 70.0;  // centimetres
constexpr double kSeeing = 4.0;        // arcsec FWHM

double distance(Sky::Point a, Sky::Point b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// Where the telescope simulator points while it guides: `hourAngle` hours west of the
// meridian (negative: east), the pier side it then takes, and the declination reversal
// that side needs (README says so: on the west side the simulator's declination motor
// runs the other way round). `syncedWhileFollowed`: the user syncs the telescope after the
// sky started following it, as README's block once had it.
struct SkyCase {
  const char* name;
  double hourAngle;
  bool eastSide;
  std::uint8_t invertDec;
  bool syncedWhileFollowed;
};

// The program as scripts/run-simulator --indi-server=... --indi-mount=... starts it, on
// the test's own indiserver, with the real clock and timer 1 running. Its plain cases put
// the telescope on the east side of the pier; IndiClosedLoopAt puts it where a row says.
class IndiClosedLoop : public ::testing::TestWithParam<SkyCase> {
 protected:
  virtual const SkyCase* sky() const { return nullptr; }
  virtual double cameraRotation() const { return 0.0; }  // degrees, the sky's camera
  virtual double skyDrift() const { return kSkyDrift; }  // arcsec per minute, both axes

  void SetUp() override {
    // Drift speeds at the simulator's guide rate (so that no warning is due) and 1 s
    // exposures, as campar.dat gives them. A 70 cm focal length: 2.95 arcsec per pixel, a
    // guide scope's scale. The telescope simulator holds right-ascension pulses back
    // until about 2 arcsec have gathered, then moves them all at once: at the default
    // optics' 0.61 arcsec per pixel that alone would jump the star by 3 pixels, here by
    // 0.7. A seeing of 4 arcsec keeps the star wider than a pixel.
    GuideParams params;
    params.focalLength = kFocalLength;
    params.raDriftSpeed = kSimulatorGuideRate * IndiMountOutput::kSiderealArcsecPerSecond;
    params.decDriftSpeed = params.raDriftSpeed;
    params.exposureCode = kOneSecondCode;
    ASSERT_TRUE(saveParams(params, sky() != nullptr ? sky()->invertDec : 0, 0, kParamFileName));

    SimOptions options;
    options.resolution = resolutionOf(params.pixelSize, params.focalLength);
    options.seeing = kSeeing;
    options.driftRa = skyDrift();
    options.driftDec = skyDrift();
    options.rotation = cameraRotation();
    std::string error;
    rig_ = buildSimRig(options, clock_, &error);
    ASSERT_NE(rig_, nullptr) << error;
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, rig_->mount->slavePath());
    mountLine_ = std::make_unique<QSocketNotifier>(rig_->mount->masterFd(), QSocketNotifier::Read);
    QObject::connect(mountLine_.get(), &QSocketNotifier::activated,
                     [this] { rig_->mount->poll(); });

    indi_ = std::make_unique<IndiMount>(
        "localhost", server_.port(), kTelescope, driftSpeedsOf(window_),
        ErrorReport("astreval", [this](const std::string& l) { lines_.push_back(l); }));
    indi_->start();
    ASSERT_TRUE(waitUntil([&] { return indi_->output().ready(); }, 15s)) << server_.log();
    const bool followFirst = sky() != nullptr && sky()->syncedWhileFollowed;
    if (followFirst) indi_->followWith(rig_->followed);
    if (sky() == nullptr) {
      ASSERT_TRUE(testing::prepareTelescope(indi_->client(), kSimulatorGuideRate)) << server_.log();
    } else {
      bool east = false;
      ASSERT_TRUE(
          testing::prepareTelescopeAt(indi_->client(), kSimulatorGuideRate, sky()->hourAngle, east))
          << server_.log();
      ASSERT_EQ(east, sky()->eastSide) << "hour angle " << sky()->hourAngle;
    }
    // The sky follows the telescope from where it now stands.
    if (!followFirst) indi_->followWith(rig_->followed);

    devices_ = std::make_unique<Devices>(Devices{rig_->camera.get(), clock_, boxes_, ports});
    devices_->mountOutput = &indi_->output();
    window_ = std::make_unique<MainWindow>(state_, *devices_);
    ASSERT_NE(window_->cameraView().guideWindow(), nullptr);

    // A few frames, then a click on the star to centre the tracking window on it.
    ASSERT_TRUE(waitUntil([&] { return rig_->camera->framesSent() >= 3; }, 20s));
    clickAt(state_.windowLeft + state_.starX, state_.windowTop + state_.starY);
    const std::uint64_t clicked = rig_->camera->framesSent();
    ASSERT_TRUE(waitUntil([&] { return rig_->camera->framesSent() >= clicked + 2; }, 10s));
  }

  void TearDown() override {
    window_.reset();  // before the output its guide window sends to
    indi_.reset();
  }

  void clickAt(int x, int y) {
    CameraView& view = window_->cameraView();
    const QPointF at(x, y);
    QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, view.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &release);
  }

  // The star's true place (no seeing) from now on for the guiding time: its largest and
  // its last distance from where it stands now, in pixels.
  struct Run {
    double largest = 0.0;
    double last = 0.0;
  };
  Run watchStar() {
    const Sky::Point start = rig_->sky->guideStar();
    Run run;
    const auto end = std::chrono::steady_clock::now() + kGuidingTime;
    while (std::chrono::steady_clock::now() < end) {
      testing::runEventsFor(100ms);
      run.last = distance(rig_->sky->guideStar(), start);
      run.largest = std::max(run.largest, run.last);
    }
    return run;
  }

  testing::ScratchDir dir_;
  testing::IndiServer server_{{"indi_simulator_telescope"}};
  SystemTickClock clock_;
  std::unique_ptr<SimRig> rig_;
  std::unique_ptr<QSocketNotifier> mountLine_;
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  std::vector<std::string> lines_;
  std::unique_ptr<IndiMount> indi_;
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(IndiClosedLoop, GuidingKeepsTheStarWithinTwoPixelsForTwoMinutes) {
  window_->cameraView().trackButton().click();
  ASSERT_TRUE(window_->cameraView().tracking());
  const Run run = watchStar();
  std::printf("guided: the star at most %.2f px from its place, %.2f px at the end\n", run.largest,
              run.last);
  EXPECT_LE(run.largest, 2.0) << "last " << run.last;
  // The loop went through the INDI telescope: pulses were sent, the telescope moved the
  // sky by about the drift it took out, and no correction byte went to the serial mount.
  // Offsets are whole pixels: about one pulse per pixel of drift, 13.6 pixels per axis.
  EXPECT_GT(indi_->output().pulsesSent(), 15u);
  const Sky::Point followed = rig_->followed.offset(rig_->sky->settings().resolution);
  const double drift = kSkyDrift * 2.0 / rig_->sky->settings().resolution;  // px per axis
  EXPECT_NEAR(std::abs(followed.x), drift, 0.25 * drift);
  EXPECT_NEAR(std::abs(followed.y), drift, 0.25 * drift);
  EXPECT_EQ(rig_->mount->corrections(), 0u);
  EXPECT_TRUE(lines_.empty() || lines_.front().find("connecting") != std::string::npos)
      << lines_.front();
}

TEST_F(IndiClosedLoop, WithoutGuidingTheStarDriftsMoreThanFivePixels) {
  const Run run = watchStar();
  std::printf("unguided: the star %.2f px from its place after two minutes\n", run.last);
  EXPECT_GT(run.last, 5.0);
  EXPECT_EQ(indi_->output().pulsesSent(), 0u);
}

// The camera turned a quarter on the telescope: "Calibrer" measures the axes through the
// INDI telescope's timed pulses, and the calibrated guider then holds the star, which the
// uncalibrated one would push away (the sim's own closed loop shows that).
class IndiCalibratedLoop : public IndiClosedLoop {
 protected:
  double cameraRotation() const override { return 90.0; }
  // A quarter of the other cases' drift: over a leg of some 15 s, 20"/min would move the
  // star 1.7 px across 15 px and turn the axes 6° from square by itself.
  double skyDrift() const override { return kSkyDrift / 4.0; }
};

TEST_F(IndiCalibratedLoop, CalibratesThroughTheTelescopeAndHoldsTheStar) {
  AcquisitionCycle& cycle = window_->cameraView().cycle();
  // One-second steps toward 15 px: at 2.55 px per second of pulse, six steps a leg.
  CalibrationSettings settings;
  settings.stepSixtyThirds = 63;
  settings.distance = 15.0;
  ASSERT_EQ(cycle.startCalibration(settings), AcquisitionCycle::CalibrationStart::Started);
  ASSERT_TRUE(waitUntil([&] { return !cycle.calibrating(); }, 150s));
  ASSERT_TRUE(cycle.calibration()) << (boxes_.boxes.empty() ? "" : boxes_.boxes[0].text);
  const Calibration& c = *cycle.calibration();
  std::printf("calibrated: West at %.1f deg, %.2f px/s; North at %.1f deg, %.2f px/s\n",
              c.raAngle(), c.raRate(), c.decAngle(), c.decRate());
  EXPECT_LT(std::abs(c.raAngle() - 90.0), 10.0);
  EXPECT_NEAR(c.decRate(),
              kSimulatorGuideRate * IndiMountOutput::kSiderealArcsecPerSecond /
                  rig_->sky->settings().resolution,
              0.5);
  const std::uint64_t calibrationPulses = indi_->output().pulsesSent();
  EXPECT_GE(calibrationPulses, 8u);
  EXPECT_EQ(rig_->mount->corrections(), 0u);  // nothing went to the serial mount

  window_->cameraView().trackButton().click();
  ASSERT_TRUE(window_->cameraView().tracking());
  const Run run = watchStar();
  std::printf("calibrated, turned 90: the star at most %.2f px from its place, %.2f at the end\n",
              run.largest, run.last);
  EXPECT_LE(run.largest, 3.0) << "last " << run.last;
  EXPECT_GT(indi_->output().pulsesSent(), calibrationPulses + 15u);
}

class IndiClosedLoopAt : public IndiClosedLoop {
 protected:
  const SkyCase* sky() const override { return &GetParam(); }
};

// Each side of the pier, near the meridian and far from it. Run without the reversal on
// the west side, the declination ran away (61 px in two minutes), and a sync followed as
// if the telescope had moved threw the star out of the frame (117 px); every row now holds
// within 1.2 px.
TEST_P(IndiClosedLoopAt, HoldsTheStarForTwoMinutes) {
  window_->cameraView().trackButton().click();
  ASSERT_TRUE(window_->cameraView().tracking());
  const Run run = watchStar();
  std::printf("%s: the star at most %.2f px from its place, %.2f px at the end\n", GetParam().name,
              run.largest, run.last);
  EXPECT_LE(run.largest, 3.0) << "last " << run.last;
  EXPECT_GT(indi_->output().pulsesSent(), 15u);
}

INSTANTIATE_TEST_SUITE_P(
    SkyPositions, IndiClosedLoopAt,
    ::testing::Values(SkyCase{"EastSideFiveAndAHalfHoursWest", 5.5, true, 0, false},
                      SkyCase{"EastSideThreeHoursWest", 3.0, true, 0, false},
                      SkyCase{"EastSideJustWestOfTheMeridian", 0.3, true, 0, false},
                      SkyCase{"WestSideJustEastOfTheMeridian", -0.3, false, 1, false},
                      SkyCase{"WestSideThreeHoursEast", -3.0, false, 1, false},
                      SkyCase{"WestSideFiveAndAHalfHoursEast", -5.5, false, 1, false},
                      SkyCase{"SyncedWhileTheSkyFollows", 3.0, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
