#pragma once

#include <QImage>
#include <QWidget>

#include "platform/device_context.h"

namespace astreval {

// A window that keeps its pixels in a surface of its client size. Drawing done outside
// painting goes through GetDC() and shows at once; the window's own paint operation
// (Paint) runs when the window system exposes it, or when exposeNow() asks for it.
class SurfaceWidget : public QWidget {
  Q_OBJECT

 public:
  SurfaceWidget(QWidget* parent, int width, int height);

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
  bool exposed_ = false;
};

}  // namespace astreval
