// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <termios.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "guiding/guide_params.h"
#include "measure/measure_star.h"
#include "monitors/energy_window.h"
#include "monitors/histogram_window.h"
#include "tests/support/guiding_site.h"
#include "ui/params_dialog.h"

namespace astreval::testing {
namespace {

constexpr std::uint32_t kOrange = RGB(240, 176, 0);  // histogram bars
constexpr std::uint32_t kRed = RGB(240, 0, 0);       // profiles

std::uint32_t pixel(const QImage& image, int x, int y) {
  return static_cast<std::uint32_t>(image.pixel(x, y));
}

int countColumn(const QImage& image, int x, int fromRow, int toRow, std::uint32_t colour) {
  int n = 0;
  for (int y = fromRow; y <= toRow; ++y) n += pixel(image, x, y) == colour ? 1 : 0;
  return n;
}

int countRow(const QImage& image, int y, int fromColumn, int toColumn, std::uint32_t colour) {
  int n = 0;
  for (int x = fromColumn; x <= toColumn; ++x) n += pixel(image, x, y) == colour ? 1 : 0;
  return n;
}

// Pixels of the rectangle [x0, x1) x [y0, y1) that differ between two pictures.
int differing(const QImage& a, const QImage& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += pixel(a, x, y) != pixel(b, x, y) ? 1 : 0;
  }
  return n;
}

template <std::size_t N>
int largestCount(const std::array<std::int16_t, N>& counts) {
  int m = 1;
  for (std::int16_t c : counts) m = std::max(m, static_cast<int>(static_cast<std::uint16_t>(c)));
  return m;
}

int roundHalfAway(double v) {
  return static_cast<int>(std::lround(v));
}

// The first tick of a fresh program: the start-up box and the first exposure.
void firstTick(GuidingSite& site) {
  site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
  site.view().onTick();
  ASSERT_EQ(site.boxes.boxes.size(), 1u);
}

// Over frames whose tracking window alternates between the star and the empty sky, the
// window's client area after each frame must be exactly that frame's picture: the bars
// and profile lines as tall as the counters make them, and nothing left of the frame
// before.
TEST(Monitors, HistogramWindowShowsEachFrameItsOwnCounters) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.window->show();
  firstTick(site);
  HistogramWindow* shown = site.view().histogramWindow();
  ASSERT_NE(shown, nullptr);
  const QImage& surface = shown->surface();
  ASSERT_EQ(surface.width(), HistogramWindow::kWidth - 2);
  ASSERT_EQ(surface.height(), HistogramWindow::kHeight - 2);

  // The same picture made on its own from copies of one frame's counters and numbers.
  ProgramState copiedState;
  MeasureCounters copiedCounters;
  HistogramWindow reference(nullptr, copiedState, copiedCounters);

  const int starColumn = static_cast<int>(site.sky.settings().guideStarX);
  const int starRow = static_cast<int>(site.sky.settings().guideStarY);
  QImage previous;
  int previousMax = -1;
  int previousPixels = -1;
  int maxChanges = 0;
  int pixelChanges = 0;
  for (int frame = 0; frame < 8; ++frame) {
    SCOPED_TRACE(frame);
    if (frame % 4 < 2) {
      site.clickAt(starColumn, starRow);
    } else {
      site.clickAt(60, 60);  // the window on empty sky, far from the star
    }
    site.frame();
    const MeasureCounters& counters = site.view().counters();
    const ProgramState& state = site.state;

    // The window lies inside the frame: every one of its 100 x 100 pixels is counted.
    EXPECT_EQ(std::accumulate(counters.histogram.begin(), counters.histogram.end(), 0), 10000);

    copiedState = state;
    copiedCounters = counters;
    reference.Plot();
    EXPECT_EQ(differing(surface, reference.bitmap(), 0, 0, surface.width(), surface.height()), 0);

    const double histogramScale = 90.0 / std::sqrt(largestCount(counters.histogram));
    for (int level = 0; level < 64; ++level) {
      const int count = static_cast<std::uint16_t>(counters.histogram[level]);
      const int height = roundHalfAway(std::sqrt(count) * histogramScale);
      EXPECT_EQ(countColumn(surface, 3 * level + 10, 22, 120, kOrange), height)
          << "level " << level;
    }
    const double columnScale = 90.0 / largestCount(counters.columnProfile);
    const double rowScale = 90.0 / largestCount(counters.rowProfile);
    for (int i = 0; i <= 100; ++i) {
      const int column = static_cast<std::uint16_t>(counters.columnProfile[i]);
      const int row = static_cast<std::uint16_t>(counters.rowProfile[i]);
      EXPECT_EQ(countColumn(surface, 105 + i, 131, 232, kRed), roundHalfAway(column * columnScale))
          << "column " << i;
      EXPECT_EQ(countRow(surface, 131 + i, 5, 100, kRed), roundHalfAway(row * rowScale))
          << "row " << i;
    }

    // The two numbers along the top: their place changes exactly when the number does.
    if (!previous.isNull()) {
      EXPECT_GT(differing(surface, previous, 0, 0, surface.width(), surface.height()), 0);
      const bool maxDrawnChanged = differing(surface, previous, 42, 0, 90, 22) > 0;
      const bool pixelsDrawnChanged = differing(surface, previous, 150, 0, surface.width(), 22) > 0;
      EXPECT_EQ(maxDrawnChanged, state.maxLevel != previousMax);
      EXPECT_EQ(pixelsDrawnChanged, state.starPixels != previousPixels);
      maxChanges += state.maxLevel != previousMax ? 1 : 0;
      pixelChanges += state.starPixels != previousPixels ? 1 : 0;
    }
    previous = surface.copy();
    previousMax = state.maxLevel;
    previousPixels = state.starPixels;
  }
  // The frames did move both numbers, so the checks above saw changes as well as repeats.
  EXPECT_GE(maxChanges, 2);
  EXPECT_GE(pixelChanges, 2);
}

// Tracking on shows the window with fresh counts, every frame then counts its offset;
// tracking off hides it and keeps the counts; on again starts from fresh counts.
TEST(Monitors, TrackingShowsResetsAndHidesTheEnergyWindow) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.window->show();
  CameraView& view = site.view();
  EnergyWindow* energy = view.energyWindow();
  ASSERT_NE(energy, nullptr);

  firstTick(site);
  site.frame();
  site.clickAt(static_cast<int>(site.sky.settings().guideStarX),
               static_cast<int>(site.sky.settings().guideStarY));
  site.frame();
  EXPECT_FALSE(energy->isVisible());

  EnergyWindow::Bins fresh{};
  fresh[EnergyWindow::kMaxOffset] = 1;
  auto total = [](const EnergyWindow::Bins& bins) {
    return std::accumulate(bins.begin(), bins.end(), 0);
  };
  const ProgramState& state = site.state;

  view.trackButton().click();
  ASSERT_TRUE(view.tracking());
  EXPECT_TRUE(energy->isVisible());
  EXPECT_EQ(energy->xBins(), fresh);
  EXPECT_EQ(energy->yBins(), fresh);

  // The telescope pointing moves the star by whole pixels; the counts follow the offset
  // the program measured, reference minus star.
  const int shifts[][2] = {{0, 0}, {3, 0}, {0, -4}, {-6, 5},  {8, 8},   {-2, -9},
                           {0, 0}, {3, 0}, {-6, 5}, {10, -7}, {-10, 2}, {0, 0}};
  int frames = 0;
  for (const auto& shift : shifts) {
    SCOPED_TRACE(frames);
    site.sky.setPointing({static_cast<double>(shift[0]), static_cast<double>(shift[1])});
    EnergyWindow::Bins expectedX = energy->xBins();
    EnergyWindow::Bins expectedY = energy->yBins();
    site.frame();
    ++frames;
    const int dx = state.referenceX - state.starX - state.windowLeft;
    const int dy = state.referenceY - state.starY - state.windowTop;
    // A faint star in short frames jitters by a pixel or two.
    EXPECT_NEAR(dx, -shift[0], 3);
    EXPECT_NEAR(dy, -shift[1], 3);
    ASSERT_LE(std::abs(dx), EnergyWindow::kMaxOffset);
    ASSERT_LE(std::abs(dy), EnergyWindow::kMaxOffset);
    ++expectedX[dx + EnergyWindow::kMaxOffset];
    ++expectedY[dy + EnergyWindow::kMaxOffset];
    EXPECT_EQ(energy->xBins(), expectedX);
    EXPECT_EQ(energy->yBins(), expectedY);
  }
  EXPECT_EQ(total(energy->xBins()), 1 + frames);
  EXPECT_EQ(total(energy->yBins()), 1 + frames);

  view.trackButton().click();
  ASSERT_FALSE(view.tracking());
  EXPECT_FALSE(energy->isVisible());
  const EnergyWindow::Bins keptX = energy->xBins();
  const EnergyWindow::Bins keptY = energy->yBins();
  for (int i = 0; i < 3; ++i) {
    site.sky.setPointing({5.0, -5.0});
    site.frame();
  }
  EXPECT_EQ(energy->xBins(), keptX);
  EXPECT_EQ(energy->yBins(), keptY);
  EXPECT_FALSE(energy->isVisible());

  site.sky.setPointing({0.0, 0.0});
  view.trackButton().click();
  ASSERT_TRUE(view.tracking());
  EXPECT_TRUE(energy->isVisible());
  EXPECT_EQ(energy->xBins(), fresh);
  EXPECT_EQ(energy->yBins(), fresh);
  site.frame();
  EXPECT_EQ(total(energy->xBins()), 2);
  EXPECT_EQ(total(energy->yBins()), 2);
}

// Where the window first shows, against the right edge of the main window as it was
// placed at start: its left + 541, its top.
TEST(Monitors, EnergyWindowFirstShowsAtTheStartPlace) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.window->show();
  firstTick(site);
  site.frame();
  site.view().trackButton().click();
  EnergyWindow* energy = site.view().energyWindow();
  ASSERT_NE(energy, nullptr);
  ASSERT_TRUE(energy->isVisible());
  EXPECT_EQ(site.window->frameGeometry().topLeft(),
            QPoint(site.state.mainStartX, site.state.mainStartY));
  EXPECT_EQ(energy->frameGeometry().topLeft(),
            QPoint(site.state.mainStartX + 541, site.state.mainStartY));
}

// The "Param" dialog with timer 1 running. The dialog is modal, so it is worked from a
// watcher timer inside its loop: once `frames` frames have been read under it, `act` runs
// on it and must close it. Everything is bounded by the watcher's guard.
struct DialogRun {
  bool seen = false;
  std::uint64_t framesWhileOpen = 0;
};

DialogRun runParamDialog(GuidingSite& site, std::uint64_t frames,
                         const std::function<void(ParamsDialog&)>& act) {
  DialogRun run;
  QPointer<ParamsDialog> acted;
  std::uint64_t atOpen = 0;
  QElapsedTimer guard;
  guard.start();
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<ParamsDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (acted == dialog) {
      if (guard.elapsed() > 10000) dialog->reject();  // act did not close it
      return;
    }
    if (!run.seen) {
      run.seen = true;
      atOpen = site.camera->framesSent();
    }
    run.framesWhileOpen = site.camera->framesSent() - atOpen;
    if (run.framesWhileOpen >= frames) {
      acted = dialog;
      act(*dialog);
    } else if (guard.elapsed() > 8000) {
      acted = dialog;
      dialog->reject();
    }
  });
  watcher.start(10);
  site.view().paramButton().click();
  watcher.stop();
  return run;
}

// What the user changes on the dialog: another COM port (the same line here), the
// 300-baud protocol, the focal length and the declination reversal.
void editEverything(ParamsDialog& dialog) {
  dialog.findChild<QLineEdit*>(QStringLiteral("edit181"))->setText(QStringLiteral("500"));
  dialog.findChild<QRadioButton*>(QStringLiteral("radio152"))->setChecked(true);
  dialog.findChild<QComboBox*>(QStringLiteral("combo156"))->setCurrentIndex(1);
  dialog.findChild<QCheckBox*>(QStringLiteral("check157"))->toggle();
}

speed_t lineSpeed(PtyPair& line) {
  termios tio{};
  if (::tcgetattr(line.masterFd(), &tio) != 0) return B0;
  return ::cfgetospeed(&tio);
}

class ParamButton : public ::testing::Test {
 protected:
  // The program with timer 1 running, tracking the star; the line drained.
  void SetUp() override {
    site.makeCamera(SimCamera::Settings{});
    site.devices = std::make_unique<Devices>(Devices{
        site.camera.get(), site.clock, site.boxes, GuidingSite::allPortsOn(site.line.slavePath())});
    site.window = std::make_unique<MainWindow>(site.state, *site.devices);
    site.window->show();
    site.startTracking();
    ASSERT_TRUE(site.view().tracking());
    ASSERT_TRUE(site.view().timerActive());
    ASSERT_EQ(lineSpeed(site.line), B9600);  // a fresh campar.dat: protocol 0
    readLine(site.line, 0);
    params = site.view().guideParams();
  }

  // Bytes that crossed the line, in whole groups, after `frames` more frames ticked by
  // hand.
  void expectGroupsAfterFrames(int frames) {
    site.view().stopTimer();
    site.line.readAvailable();  // whatever came before
    for (int i = 0; i < frames; ++i) site.frame();
    const std::vector<std::uint8_t> bytes = readLine(site.line, 4u * frames);
    const LineParse parse = parseLine(bytes);
    EXPECT_TRUE(parse.ok) << "bad byte at " << parse.badAt;
    EXPECT_EQ(parse.groups, static_cast<std::uint64_t>(frames));
  }

  GuidingSite site;
  GuideParams params;
};

TEST_F(ParamButton, FramesGoOnUnderTheDialogAndOkReopensTheLine) {
  const std::uint8_t invertDec = site.view().paramRecord().invertDec;
  const DialogRun run = runParamDialog(site, 3, [](ParamsDialog& dialog) {
    editEverything(dialog);
    dialog.findChild<QPushButton*>(QStringLiteral("button189"))->click();  // OK
  });
  ASSERT_TRUE(run.seen);
  EXPECT_GE(run.framesWhileOpen, 3u);
  // Guiding went on under the dialog with the parameters in force.
  const std::vector<std::uint8_t> underDialog = readLine(site.line, 4u * run.framesWhileOpen);
  EXPECT_GE(underDialog.size(), 4u * run.framesWhileOpen);
  EXPECT_TRUE(parseLine(underDialog).ok);

  const GuideParams& now = site.view().guideParams();
  EXPECT_EQ(now.focalLength, 500.0);
  EXPECT_EQ(now.comIndex, 0);
  EXPECT_EQ(now.protocolIndex, 1);
  EXPECT_EQ(now.pixelSize, params.pixelSize);
  EXPECT_NE(site.view().paramRecord().invertDec != 0, invertDec != 0);
  ASSERT_TRUE(site.view().serialLink().isOpen());
  EXPECT_EQ(lineSpeed(site.line), B300);  // reopened with the new protocol's speed
  expectGroupsAfterFrames(5);
}

TEST_F(ParamButton, CancelChangesNothing) {
  const std::uint8_t invertDec = site.view().paramRecord().invertDec;
  const std::uint8_t invertRa = site.view().paramRecord().invertRa;
  const DialogRun run = runParamDialog(site, 2, [](ParamsDialog& dialog) {
    editEverything(dialog);
    dialog.findChild<QPushButton*>(QStringLiteral("button190"))->click();  // Cancel
  });
  ASSERT_TRUE(run.seen);
  EXPECT_GE(run.framesWhileOpen, 2u);

  const GuideParams& now = site.view().guideParams();
  EXPECT_EQ(now, params);
  EXPECT_EQ(site.view().paramRecord().invertDec, invertDec);
  EXPECT_EQ(site.view().paramRecord().invertRa, invertRa);
  ASSERT_TRUE(site.view().serialLink().isOpen());
  EXPECT_EQ(lineSpeed(site.line), B9600);  // not reopened
  expectGroupsAfterFrames(5);
}

}  // namespace
}  // namespace astreval::testing
