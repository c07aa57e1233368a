// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/surface_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <cstdint>
#include <memory>

#include "platform/gdi.h"
#include "ui/device_context.h"

namespace astreval {
namespace {

constexpr std::uint32_t kAmber = RGB(240, 176, 0);

// A window whose paint operation fills it amber and counts its calls.
class CountingWindow : public SurfaceWidget {
 public:
  CountingWindow(QWidget* parent, int width, int height, int border)
      : SurfaceWidget(parent, width, height, border) {}
  int paints = 0;
  int paintEvents = 0;

 protected:
  void Paint(DeviceContext& dc) override {
    ++paints;
    const Pen amberPen{kAmber, 1};
    const Brush amber{kAmber};
    dc.SelectPen(&amberPen);
    dc.SelectBrush(&amber);
    dc.Rectangle(0, 0, surface().width(), surface().height());
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paintEvents;
    return SurfaceWidget::event(e);
  }
};

bool allOf(const QImage& image, const QRect& rect, std::uint32_t color) {
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      if (image.pixel(x, y) != color) return false;
    }
  }
  return true;
}

// Lets queued updates reach the widget, for a bounded number of rounds.
template <typename Done>
bool processUntil(Done done) {
  for (int i = 0; i < 200 && !done(); ++i) QApplication::processEvents();
  return done();
}

TEST(SurfaceWidget, PaintRunsOnShowAndOnEveryGenuineExpose) {
  QWidget parent;
  parent.resize(200, 200);
  auto* window = new CountingWindow(&parent, 105, 80, 1);
  EXPECT_EQ(window->paints, 0);
  EXPECT_EQ(window->surface().size(), QSize(103, 78));  // client area inside the border
  EXPECT_EQ(window->size(), QSize(105, 80));

  parent.show();  // the child is exposed with its parent
  EXPECT_EQ(window->paints, 1);
  EXPECT_TRUE(allOf(window->surface(), window->surface().rect(), kAmber));

  window->hide();
  window->show();
  EXPECT_EQ(window->paints, 2);
  window->exposeNow();
  EXPECT_EQ(window->paints, 3);
}

TEST(SurfaceWidget, ReleasingTheContextShowsTheDrawing) {
  QWidget parent;
  auto* window = new CountingWindow(&parent, 40, 30, 0);
  parent.show();
  ASSERT_TRUE(processUntil([&] { return window->paintEvents > 0; }));
  const int before = window->paintEvents;
  {
    DeviceContext dc = window->GetDC();
    dc.PatBlt(0, 0, 20, 30);
  }
  EXPECT_TRUE(processUntil([&] { return window->paintEvents > before; }));
  const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(allOf(shown, QRect(0, 0, 20, 30), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(20, 0, 20, 30), kAmber));
}

// Counts a widget's paint events and keeps the last one's region.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
  int events = 0;
  QRegion region;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++events;
      region = static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }
};

// Drawing at two places repaints those two places: not the button between them, not the
// rest of the window; and the window shows what was drawn.
TEST(SurfaceWidget, RepaintsOnlyWhatWasDrawn) {
  QWidget parent;
  auto* window = new CountingWindow(&parent, 120, 100, 1);
  auto* button = new QPushButton(QStringLiteral("Track"), window);
  button->setGeometry(40, 40, 40, 20);
  parent.show();
  ASSERT_TRUE(processUntil([&] { return window->paintEvents > 0; }));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  PaintWatch windowPaints(window);
  PaintWatch buttonPaints(button);
  {
    DeviceContext dc = window->GetDC();
    dc.PatBlt(0, 0, 30, 20);    // window (1, 1)-(31, 21)
    dc.PatBlt(90, 70, 28, 28);  // window (91, 71)-(119, 99)
  }
  ASSERT_TRUE(processUntil([&] { return windowPaints.events > 0; }));
  EXPECT_EQ(buttonPaints.events, 0);
  EXPECT_TRUE((windowPaints.region - (QRegion(1, 1, 30, 20) + QRegion(91, 71, 28, 28))).isEmpty());
  EXPECT_TRUE(windowPaints.region.contains(QPoint(1, 1)));
  EXPECT_TRUE(windowPaints.region.contains(QPoint(118, 98)));
  const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(allOf(shown, QRect(1, 1, 30, 20), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(91, 71, 28, 28), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(31, 1, 50, 20), kAmber));
  EXPECT_TRUE(allOf(shown, QRect(1, 71, 80, 28), kAmber));

  // Drawing what is already there repaints nothing.
  const int before = windowPaints.events;
  {
    DeviceContext dc = window->GetDC();
    dc.BitBlt(0, 0, 118, 98, window->surface().copy(), 0, 0);
  }
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(windowPaints.events, before);
}

// What the screen shows after a repaint of two parts of a window of the camera view's size:
// each part the surface's pixels exactly, and nothing of the surface outside them, even
// where the surface changed behind the window's back.
TEST(SurfaceWidget, TheScreenShowsExactlyTheRepaintedParts) {
  QWidget parent;
  auto* window = new CountingWindow(&parent, 322, 462, 1);
  parent.show();
  ASSERT_TRUE(processUntil([&] { return window->paintEvents > 0; }));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  PaintWatch windowPaints(window);

  // Changed without a context: not to be shown until drawn through one.
  window->surface().setPixel(310, 440, kBlack);
  // Two parts, as the camera view's image and zoom: every pixel different.
  QImage picture(320, 240, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x)
      picture.setPixel(x, y, 0xff000000u | static_cast<std::uint32_t>(x * 131 + y * 7919));
  }
  {
    DeviceContext dc = window->GetDC();
    dc.BitBlt(0, 0, 320, 240, picture, 0, 0);
    dc.BitBlt(100, 250, 200, 180, picture, 10, 20);
  }
  ASSERT_TRUE(processUntil([&] { return windowPaints.events > 0; }));
  ASSERT_GT(windowPaints.region.rectCount(), 1);

  QScreen* screen = parent.windowHandle()->screen();
  const QImage shown = screen->grabWindow(parent.windowHandle()->winId())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  ASSERT_GE(shown.width(), 322);
  ASSERT_GE(shown.height(), 462);
  int wrong = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) wrong += shown.pixel(x + 1, y + 1) != picture.pixel(x, y);
  }
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 200; ++x)
      wrong += shown.pixel(x + 101, y + 251) != picture.pixel(x + 10, y + 20);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(shown.pixel(311, 441), kAmber);  // not drawn through a context: not repainted
  EXPECT_TRUE(allOf(shown, QRect(1, 241, 99, 200), kAmber));
  EXPECT_TRUE(allOf(shown, QRect(0, 0, 322, 1), kBlack));  // the border
}

TEST(SurfaceWidget, ShowsTheSurfaceInsideABlackBorder) {
  QWidget parent;
  auto* window = new CountingWindow(&parent, 30, 20, 1);
  parent.show();
  const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), QSize(30, 20));
  EXPECT_TRUE(allOf(shown, QRect(1, 1, 28, 18), kAmber));
  EXPECT_TRUE(allOf(shown, QRect(0, 0, 30, 1), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(0, 19, 30, 1), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(0, 0, 1, 20), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(29, 0, 1, 20), kBlack));
}

}  // namespace
}  // namespace astreval
