#pragma once

#include <QImage>
#include <QWidget>

#include "platform/device_context.h"

namespace astreval {

// A window that keeps its pixels in a surface of its client size. Drawing done outside
// painting goes through GetDC() and shows at once; the window's own paint operation
// (Paint) runs when the window system exposes it, or when exposeNow() asks for it.
//
// Exposure under Qt: Paint runs each time the widget goes from hidden to shown (its first
// show included, and a shown parent counts). Covering and uncovering it by another window
// needs no Paint: the backing store keeps its pixels, and paintEvent only copies the
// surface to the screen. exposeNow() stands for a genuine expose (tests, a window that
// wants its paint operation run again).
class SurfaceWidget : public QWidget {
  Q_OBJECT

 public:
  SurfaceWidget(QWidget* parent, int width, int height);
  // A window of width x height with a thin black border of `border` pixels on every side;
  // the surface is the client area inside it, (width - 2 border) x (height - 2 border).
  SurfaceWidget(QWidget* parent, int width, int height, int border);

  int border() const { return border_; }

  QImage& surface() { return surface_; }
  const QImage& surface() const { return surface_; }
  DeviceContext GetDC();
  // Runs the paint operation on the surface now, as an expose would.
  void exposeNow();

 protected:
  virtual void Paint(DeviceContext& dc);
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QImage surface_;
  int border_ = 0;        // pixels of frame around the client area
  bool exposed_ = false;  // Paint has run at least once
};

}  // namespace astreval
