// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "monitors/energy_window.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// Runs the event loop until ready() or ten seconds have passed (a busy machine can take
// over a second to frame a new window).
template <typename Ready>
bool waitUntil(Ready ready) {
  QDeadlineTimer deadline(10000);
  while (!ready() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return ready();
}

// The window manager has placed and framed the window and settled.
void settle(QWidget& w) {
  waitUntil([&] {
    // A frameless window (the energy window draws its own caption) has no frame to wait for.
    return w.windowHandle() != nullptr && w.windowHandle()->isExposed() &&
           (w.windowFlags().testFlag(Qt::FramelessWindowHint) || w.frameGeometry() != w.geometry());
  });
  QDeadlineTimer pause(300);
  while (!pause.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

class EnergyUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    site.makeCamera({});
    site.open();
    site.window->show();
    settle(*site.window);
    site.startTracking();
    ASSERT_TRUE(site.view().tracking());
    energy = site.view().energyWindow();
    ASSERT_NE(energy, nullptr);
    settle(*energy);
  }

  GuidingSite site;
  EnergyWindow* energy = nullptr;
};

// The whole window, frame and caption included, is 100 x 486, and it first stands at the
// main window's left + 541, at its top.
TEST_F(EnergyUnderAWindowManager, OuterSizeAndFirstPlace) {
  EXPECT_EQ(energy->frameGeometry().size(), QSize(100, 486));
  EXPECT_EQ(energy->frameGeometry().topLeft(),
            QPoint(site.window->frameGeometry().left() + 541, site.window->frameGeometry().top()));
  // A move of the main window takes it to left + 540.
  site.window->move(site.window->pos() + QPoint(37, 23));
  waitUntil([&] { return energy->frameGeometry().top() == site.window->frameGeometry().top(); });
  EXPECT_EQ(energy->frameGeometry().topLeft(),
            QPoint(site.window->frameGeometry().left() + 540, site.window->frameGeometry().top()));
}

// The window manager's close request (what its close button or Alt+F4 sends) is refused
// while tracking: the window stays, and so do its counts.
TEST_F(EnergyUnderAWindowManager, RefusesACloseRequestWhileTracking) {
  for (int i = 0; i < 3; ++i) site.frame();
  const EnergyWindow::Bins counted = energy->xBins();
  const std::string command =
      "wmctrl -i -c " + std::to_string(energy->windowHandle()->winId()) + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "wmctrl is needed";
  QDeadlineTimer pause(1000);
  while (!pause.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(energy->isVisible());
  EXPECT_EQ(energy->xBins(), counted);
  site.frame();
  EXPECT_EQ(std::accumulate(energy->xBins().begin(), energy->xBins().end(), 0),
            std::accumulate(counted.begin(), counted.end(), 0) + 1);
}

// On the screen, the caption bar is the window's own, whole: no button of the window
// manager covers it, and the caption fits in it.
TEST_F(EnergyUnderAWindowManager, TheCaptionShowsWhole) {
  const QRect caption = EnergyWindow::captionRect();
  const QPoint at = energy->mapToGlobal(caption.topLeft());
  QScreen* screen = energy->screen();
  const QImage drawn = energy->grab(caption).toImage().convertToFormat(QImage::Format_RGB32);
  QImage onScreen;
  // What the screen shows once the server has put the window's last paint on it.
  waitUntil([&] {
    onScreen = screen->grabWindow(0, at.x(), at.y(), caption.width(), caption.height())
                   .toImage()
                   .convertToFormat(QImage::Format_RGB32);
    return onScreen == drawn;
  });
  ASSERT_EQ(onScreen.size(), caption.size());
  EXPECT_EQ(onScreen, drawn);
  // The text is there, in white, and none of it is cut at the ends.
  int firstColumn = caption.width(), lastColumn = -1;
  for (int x = 0; x < onScreen.width(); ++x) {
    for (int y = 0; y < onScreen.height(); ++y) {
      if (qGray(onScreen.pixel(x, y)) > 200) {
        firstColumn = std::min(firstColumn, x);
        lastColumn = std::max(lastColumn, x);
      }
    }
  }
  ASSERT_GE(lastColumn, 0) << "no caption text";
  EXPECT_GT(firstColumn, 2);
  EXPECT_LT(lastColumn, caption.width() - 3);
  EXPECT_EQ(energy->windowTitle(), QStringLiteral("Energie"));
}

}  // namespace
}  // namespace astreval::testing
