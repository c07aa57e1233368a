// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QGraphicsItem>
#include <QPen>
#include <vector>

#include "graph/guide_log_reader.h"

class QChart;
class QValueAxis;

namespace astreval {

// The RA and Dec curves of a whole guide log, drawn over a chart's plot area by its time
// and error axes. A QLineSeries joins every point to the next, and a series per stretch
// between two gaps costs Qt Charts minutes on a log of thousands of runs; this item
// draws one path per axis that is lifted at every gap (between runs, and wherever a run
// lost frames), and only over the time the axis shows.
class GuideCurves : public QGraphicsItem {
 public:
  // runs and offsets (seconds from the log's start to each run's) are borrowed and
  // outlive the item; scale is per run: 1, or its pixel scale for arcseconds.
  GuideCurves(QChart* chart, QValueAxis* time, QValueAxis* error, const std::vector<GuideRun>& runs,
              const std::vector<double>& offsets, std::vector<double> scales, const QPen& ra,
              const QPen& dec);

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  // Stretches drawn joined, over every run: what a person sees as separate pieces of one
  // curve (the same for RA and Dec).
  std::size_t pieceCount() const;

 private:
  void drawAxis(QPainter* painter, bool ra) const;

  QChart* chart_;
  QValueAxis* time_;
  QValueAxis* error_;
  const std::vector<GuideRun>& runs_;
  const std::vector<double>& offsets_;
  std::vector<double> scales_;
  QPen raPen_, decPen_;
};

}  // namespace astreval
