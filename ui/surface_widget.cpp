// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/surface_widget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QShowEvent>
#include <algorithm>

#include "platform/gdi.h"

namespace astreval {

SurfaceWidget::SurfaceWidget(QWidget* parent, int width, int height)
    : SurfaceWidget(parent, width, height, 0) {}

SurfaceWidget::SurfaceWidget(QWidget* parent, int width, int height, int border)
    : SurfaceWidget(parent, width, height, QMargins(border, border, border, border),
                    QSize(width - 2 * border, height - 2 * border)) {}

SurfaceWidget::SurfaceWidget(QWidget* parent, int width, int height, QMargins frame, QSize surface)
    : QWidget(parent),
      surface_(std::max(surface.width(), 1), std::max(surface.height(), 1), QImage::Format_RGB32),
      frame_(frame) {
  surface_.fill(static_cast<QRgb>(kBlack));
  setFixedSize(width, height);
  // paintEvent covers every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

DeviceContext SurfaceWidget::GetDC() {
  // Only what the context drew on is repainted: the controls beside it are left alone.
  return DeviceContext(surface_, [this](const QRegion& drawn) {
    if (!drawn.isEmpty())
      update(drawn.translated(frame_.left(), frame_.top()).intersected(clientRect()));
  });
}

void SurfaceWidget::exposeNow() {
  DeviceContext dc(surface_);
  Paint(dc);
  exposed_ = true;
  update();
}

void SurfaceWidget::Paint(DeviceContext&) {}

QRect SurfaceWidget::clientRect() const {
  return QRect(QPoint(frame_.left(), frame_.top()), size().shrunkBy(frame_))
      .intersected(QRect(QPoint(frame_.left(), frame_.top()), surface_.size()));
}

void SurfaceWidget::paintFrame(QPainter&) {}

void SurfaceWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect client = clientRect();
  if (!frame_.isNull() && !client.contains(event->rect())) {
    const QColor frame = QColor::fromRgb(static_cast<QRgb>(kBlack));
    const int w = width();
    const int h = height();
    painter.fillRect(0, 0, w, frame_.top(), frame);
    painter.fillRect(0, h - frame_.bottom(), w, frame_.bottom(), frame);
    painter.fillRect(0, frame_.top(), frame_.left(), client.height(), frame);
    painter.fillRect(w - frame_.right(), frame_.top(), frame_.right(), client.height(), frame);
    paintFrame(painter);
  }
  // The parts to repaint, copied from the surface as they are. Each is clipped to itself:
  // under a clip of one rectangle Qt copies the rows straight across, where the paint
  // event's own clip (the whole region, often several rectangles) sends a large image
  // through its row-by-row blending, split over worker threads that must be woken.
  for (const QRect& part : event->region()) {
    const QRect shown = part & client;
    if (shown.isEmpty()) continue;
    painter.setClipRect(shown);
    painter.drawImage(shown.topLeft(), surface_, shown.translated(-client.topLeft()));
  }
}

void SurfaceWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Going from hidden to shown is an expose; so is the first show.
  exposeNow();
}

}  // namespace astreval
