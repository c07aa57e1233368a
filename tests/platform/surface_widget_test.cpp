/*
 * Checks when a SurfaceWidget calls its paint operation and what then shows in the window. A
 * counting subclass fills the surface amber, and the tests compare its counters and pixels after
 * showing, hiding, exposing and drawing through a device context. Drawing lands in the surface
 * first and reaches the widget through a later Qt paint event, which is why some checks run the
 * event loop and others don't. Each window belongs to its parent widget, which deletes it. A
 * QApplication must exist before any of these widgets is built.
 */
#include "platform/surface_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <memory>

#include "platform/device_context.h"
#include "platform/gdi.h"

namespace astreval {
namespace {

constexpr std::uint32_t kAmber = RGB(240, 176, 0);

// A window whose paint operation fills it amber and counts its calls.
class CountingWindow : public SurfaceWidget {
 public:
  CountingWindow(QWidget* parent, int width, int height, int border)
      : SurfaceWidget(parent, width, height, border) {}
  // Counts fills of the surface, while paintEvents counts Qt's requests to show the widget; the
  // two need not move together.
  int paints = 0;
  int paintEvents = 0;

 protected:
  void Paint(DeviceContext& dc) override {
    ++paints;
    // The outline is drawn with the pen, so it needs the same amber, or the edge pixels would fail
    // the check of the whole surface.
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

// QRect's bottom and right are the last pixels inside, hence the <=: QRect(20, 0, 20, 30) covers x
// from 20 to 39. The rectangle must lie within the image.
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
  // No events are processed between show and this check, so the paint operation has to run within
  // show itself.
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
    // The context is released at the closing brace, and the wait for a new paint event starts
    // after that.
    DeviceContext dc = window->GetDC();
    dc.PatBlt(0, 0, 20, 30);
  }
  EXPECT_TRUE(processUntil([&] { return window->paintEvents > before; }));
  // Grabbing renders the widget and can itself cause a paint event, so it comes after the count
  // has been checked.
  const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(allOf(shown, QRect(0, 0, 20, 30), kBlack));
  EXPECT_TRUE(allOf(shown, QRect(20, 0, 20, 30), kAmber));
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
