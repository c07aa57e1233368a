// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QMargins>
#include <QWidget>

#include "ui/device_context.h"

class QPainter;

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
  // A window of width x height whose client area lies inside the frame's margins; the
  // margins are black unless paintFrame draws them. The surface may be larger than the
  // client area (a picture laid out for a bigger window): the client area shows its
  // top-left part, and what is drawn beyond stays unseen.
  SurfaceWidget(QWidget* parent, int width, int height, QMargins frame, QSize surface);

  int border() const { return frame_.left(); }
  // The client area in the window: where the surface shows.
  QRect clientRect() const;

  QImage& surface() { return surface_; }
  const QImage& surface() const { return surface_; }
  DeviceContext GetDC();
  // Runs the paint operation on the surface now, as an expose would.
  void exposeNow();

 protected:
  virtual void Paint(DeviceContext& dc);
  // Draws over the frame's margins after they were blackened; nothing by default.
  virtual void paintFrame(QPainter& painter);
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QImage surface_;
  QMargins frame_;        // pixels of frame around the client area
  bool exposed_ = false;  // Paint has run at least once
};

}  // namespace astreval
