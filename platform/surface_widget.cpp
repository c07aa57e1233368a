#include "platform/surface_widget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QShowEvent>
#include <algorithm>

#include "platform/gdi.h"

namespace astreval {

SurfaceWidget::SurfaceWidget(QWidget* parent, int width, int height)
    : SurfaceWidget(parent, width, height, 0) {}

SurfaceWidget::SurfaceWidget(QWidget* parent, int width, int height, int border)
    : QWidget(parent),
      surface_(std::max(width - 2 * border, 1), std::max(height - 2 * border, 1),
               QImage::Format_RGB32),
      border_(border) {
  surface_.fill(static_cast<QRgb>(kBlack));
  setFixedSize(width, height);
  // paintEvent covers every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

DeviceContext SurfaceWidget::GetDC() {
  // Only what the context drew on is repainted: the controls beside it are left alone.
  return DeviceContext(surface_, [this](const QRegion& drawn) {
    if (!drawn.isEmpty()) update(drawn.translated(border_, border_));
  });
}

void SurfaceWidget::exposeNow() {
  DeviceContext dc(surface_);
  Paint(dc);
  exposed_ = true;
  update();
}

void SurfaceWidget::Paint(DeviceContext&) {}

void SurfaceWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect client(border_, border_, surface_.width(), surface_.height());
  if (border_ > 0 && !client.contains(event->rect())) {
    const QColor frame = QColor::fromRgb(static_cast<QRgb>(kBlack));
    const int w = width();
    const int h = height();
    painter.fillRect(0, 0, w, border_, frame);
    painter.fillRect(0, h - border_, w, border_, frame);
    painter.fillRect(0, border_, border_, h - 2 * border_, frame);
    painter.fillRect(w - border_, border_, border_, h - 2 * border_, frame);
  }
  // The parts to repaint, copied from the surface as they are.
  for (const QRect& part : event->region()) {
    const QRect shown = part & client;
    if (!shown.isEmpty())
      painter.drawImage(shown.topLeft(), surface_, shown.translated(-border_, -border_));
  }
}

void SurfaceWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Going from hidden to shown is an expose; so is the first show.
  exposeNow();
}

}  // namespace astreval
