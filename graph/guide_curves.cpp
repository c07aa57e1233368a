// SPDX-License-Identifier: GPL-3.0-or-later
#include "graph/guide_curves.h"

#include <QChart>
#include <QPainter>
#include <QValueAxis>
#include <algorithm>

namespace astreval {

GuideCurves::GuideCurves(QChart* chart, QValueAxis* time, QValueAxis* error,
                         const std::vector<GuideRun>& runs, const std::vector<double>& offsets,
                         std::vector<double> scales, const QPen& ra, const QPen& dec)
    : QGraphicsItem(chart),
      chart_(chart),
      time_(time),
      error_(error),
      runs_(runs),
      offsets_(offsets),
      scales_(std::move(scales)),
      raPen_(ra),
      decPen_(dec) {
  // Above the grid and the axes' lines, as Qt's own line series are.
  setZValue(5);
  // Drawn again only when the axes or the plot area change, not for every rubber band's
  // move over it: a long night is millions of points.
  setCacheMode(QGraphicsItem::DeviceCoordinateCache);
  auto redraw = [this] {
    prepareGeometryChange();
    update();
  };
  QObject::connect(chart, &QChart::plotAreaChanged, chart, redraw);
  QObject::connect(time, &QValueAxis::rangeChanged, chart, redraw);
  QObject::connect(error, &QValueAxis::rangeChanged, chart, redraw);
}

QRectF GuideCurves::boundingRect() const {
  return chart_->plotArea();
}

std::size_t GuideCurves::pieceCount() const {
  std::size_t pieces = 0;
  for (const GuideRun& run : runs_)
    if (!run.points.empty()) pieces += 1 + run.breaks.size();
  return pieces;
}

void GuideCurves::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->save();
  painter->setClipRect(chart_->plotArea());
  drawAxis(painter, true);
  drawAxis(painter, false);
  painter->restore();
}

void GuideCurves::drawAxis(QPainter* painter, bool ra) const {
  const QRectF area = chart_->plotArea();
  const double t0 = time_->min(), t1 = time_->max();
  const double v0 = error_->min(), v1 = error_->max();
  if (!(t1 > t0) || !(v1 > v0) || area.isEmpty()) return;
  const double sx = area.width() / (t1 - t0), sy = area.height() / (v1 - v0);
  painter->setPen(ra ? raPen_ : decPen_);
  QPolygonF piece;
  auto flush = [&] {
    if (piece.size() > 1) painter->drawPolyline(piece);
    if (piece.size() == 1) painter->drawPoint(piece.front());  // a frame alone between gaps
    piece.clear();
  };
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const std::vector<GuidePoint>& points = runs_[r].points;
    const std::vector<std::uint32_t>& breaks = runs_[r].breaks;
    const double offset = offsets_[r], scale = scales_[r];
    auto nextBreak = breaks.begin();
    // The point before, while it lies outside the time shown and joins this one.
    bool before = false;
    double beforeTime = 0.0;
    QPointF beforeAt;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (nextBreak != breaks.end() && *nextBreak == i) {
        flush();
        before = false;
        ++nextBreak;
      }
      const double t = offset + points[i].time;
      const double v = (ra ? points[i].ra : points[i].dec) * scale;
      const QPointF at(area.left() + (t - t0) * sx, area.bottom() - (v - v0) * sy);
      // Points outside the time shown are drawn only as the ends of lines that reach into
      // it, so that a zoom on a stretch costs that stretch.
      if (t >= t0 && t <= t1) {
        if (piece.isEmpty() && before) piece << beforeAt;
        piece << at;
        before = false;
        continue;
      }
      if (!piece.isEmpty()) {
        piece << at;
        flush();
      } else if (before && (beforeTime < t0) != (t < t0)) {
        painter->drawLine(beforeAt, at);  // a line across the whole view
      }
      before = true;
      beforeTime = t;
      beforeAt = at;
    }
    flush();  // no line between two runs
  }
}

}  // namespace astreval
