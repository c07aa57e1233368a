// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "panel/main_window.h"
#include "sim/sim_camera.h"
#include "sim/sim_mount.h"
#include "sim/sky.h"
#include "state/program_state.h"
#include "tests/support/scratch_dir.h"
#include "ui/label_button.h"
#include "ui/qt_message_boxes.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval::testing {
namespace {

void clickAt(QWidget& widget, int x, int y) {
  const QPointF at(x, y);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &release);
}

// The whole program on the simulated sky, camera and mount: the mount's line is a
// pseudo-terminal that the program opens as its COM port.
struct SimulatedSite {
  explicit SimulatedSite(const MountSettings& mountSettings, SkySettings skySettings = {})
      : clock(1000), sky(skySettings), camera(sky, clock, SimCamera::Settings{}) {
    std::string error;
    mount = SimMount::open(mountSettings, clock, &error);
    if (!mount) throw std::runtime_error(error);
    camera.setBeforeExposure([this] {
      mount->poll();
      sky.setPointing(mount->offset());
    });
    // Each exposure integrated along where the mount pointed during it; the camera and the
    // mount count their milliseconds from this same tick.
    sky.setPointingSource([this](double ms) { return mount->offsetAt(ms); });
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, mount->slavePath());
    devices = std::make_unique<Devices>(Devices{&camera, clock, *messages, ports});
  }
  ~SimulatedSite() { window.reset(); }

  ScratchDir dir;
  TestTickClock clock;
  Sky sky;
  SimCamera camera;
  std::unique_ptr<SimMount> mount;
  RecordingMessageBoxes recorded;
  MessageBoxes* messages = &recorded;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

TEST(EndToEnd, TrackedStarStaysOnTheReferenceWhileTheMountDrifts) {
  MountSettings drifting;
  drifting.driftRa = 90.0;    // arcsec per minute: 2.5 pixels per second
  drifting.driftDec = -45.0;  // the other way in rows
  SkySettings sky;
  sky.guideStarX = 140.0;
  sky.guideStarY = 100.0;
  // This is about the loop holding a fast drift through the windows: the kinder image
  // motion of before (an eighth of the FWHM; a 20 cm aperture's at 44 ms is twice that),
  // so that the bounds below see the loop and not the seeing.
  sky.jitter = 0.125;
  SimulatedSite site(drifting, sky);
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.window->show();
  CameraView& view = site.window->cameraView();
  view.stopTimer();
  ProgramState& state = site.state;

  site.clock.set(view.exposureStart() + 500);
  view.onTick();  // the box, then the first frame
  for (int i = 0; i < 3; ++i) view.onTick();
  ASSERT_EQ(site.recorded.boxes.size(), 1u);
  EXPECT_EQ(site.recorded.boxes[0].text, "Mode bidirectionnel");

  // The user clicks on the star and waits for a frame that measures it in the middle.
  const int starColumn = state.windowLeft + state.starX;
  const int starRow = state.windowTop + state.starY;
  clickAt(view, starColumn, starRow);
  EXPECT_EQ(state.windowLeft, starColumn - 50);
  for (int i = 0; i < 2; ++i) view.onTick();
  EXPECT_NEAR(state.starX, 50, 2);

  view.trackButton().click();
  ASSERT_TRUE(view.tracking());
  const int referenceX = state.referenceX;
  const int referenceY = state.referenceY;
  site.mount->poll();
  const std::uint32_t trackingStart = site.clock.GetTickCount();

  constexpr int kFrames = 300;
  int worst = 0;
  double truePeak = 0;  // the telescope's true error, pixels: from the simulator's truth
  Sky::Point trueStart;
  double sumX = 0, sumY = 0, sumAbs = 0;
  int counted = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    site.clock.advance(static_cast<std::uint32_t>(view.timerPeriod()));
    view.onTick();
    const std::uint64_t before = site.mount->corrections() + site.mount->ignored();
    site.mount->poll();
    const std::uint64_t after = site.mount->corrections() + site.mount->ignored();
    ASSERT_EQ(after - before, 4u) << "frame " << frame;  // four bytes per frame
    const Sky::Point pointing = site.sky.lastTruth().pointing;
    if (frame == 0) trueStart = pointing;
    truePeak = std::max(truePeak, std::hypot(pointing.x - trueStart.x, pointing.y - trueStart.y));
    if (frame >= 20) {
      const int dx = state.windowLeft + state.starX - referenceX;
      const int dy = state.windowTop + state.starY - referenceY;
      worst = std::max({worst, std::abs(dx), std::abs(dy)});
      sumX += dx;
      sumY += dy;
      sumAbs += std::abs(dx) + std::abs(dy);
      ++counted;
    }
  }
  EXPECT_EQ(site.mount->ignored(), 0u);
  // A faint star in 44 ms frames jitters by a few pixels; the drift never builds up.
  EXPECT_LE(worst, 8);
  EXPECT_LT(std::abs(sumX / counted), 1.0);
  EXPECT_LT(std::abs(sumY / counted), 1.0);
  EXPECT_LT(sumAbs / (2 * counted), 2.5);
  // By the truth: the telescope never strayed more than a few pixels from where it was
  // when tracking began.
  EXPECT_LT(truePeak, 6.0);
  // Unguided, the star would have left its place by this many pixels.
  const double seconds = (site.clock.GetTickCount() - trackingStart) / 1000.0;
  const double unguided = drifting.driftRa / 60.0 * seconds / drifting.resolution;
  EXPECT_GT(unguided, 40.0);
  EXPECT_EQ(view.trackButton().caption(), QStringLiteral("Track ON"));

  // Tracking off: frames go on, the line stays quiet.
  view.trackButton().click();
  for (int frame = 0; frame < 3; ++frame) {
    site.clock.advance(50);
    view.onTick();
  }
  EXPECT_EQ(site.mount->poll(), 0);
}

// The real box, with timer 1 running: it shows once, and frames go on under it.
TEST(EndToEnd, FirstTickBoxShowsOnceWhileTicksGoOn) {
  MountSettings still;
  SimulatedSite site(still);
  QtMessageBoxes real;
  site.messages = &real;
  site.devices =
      std::make_unique<Devices>(Devices{&site.camera, site.clock, real, site.devices->comPorts});
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.window->show();
  CameraView& view = site.window->cameraView();
  ASSERT_TRUE(view.timerActive());

  int boxesSeen = 0;
  QPointer<QMessageBox> open;
  std::uint64_t framesUnderBox = 0;
  QString text;
  QTimer watcher;
  QEventLoop loop;
  QElapsedTimer guard;
  guard.start();
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && box != open.data()) {
      ++boxesSeen;
      open = box;
      text = box->text();
      framesUnderBox = site.camera.framesSent();
    }
    if (open && (site.camera.framesSent() >= framesUnderBox + 3 || guard.elapsed() > 8000)) {
      framesUnderBox = site.camera.framesSent() - framesUnderBox;
      open->accept();
      open = nullptr;
      QTimer::singleShot(400, &loop, &QEventLoop::quit);  // a while longer: no second box
    }
    if (guard.elapsed() > 10000) loop.quit();
  });
  watcher.start(10);
  loop.exec();
  watcher.stop();

  EXPECT_EQ(boxesSeen, 1);
  EXPECT_EQ(text, QStringLiteral("Mode bidirectionnel"));
  EXPECT_GE(framesUnderBox, 3u);
  EXPECT_FALSE(view.firstTick());
}

}  // namespace
}  // namespace astreval::testing
