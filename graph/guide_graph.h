// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChartView>
#include <QColor>
#include <QString>

#include "graph/guide_log_reader.h"

namespace astreval {

class GuideCurves;

// A guide log's RA and Dec error against time, one curve each, with the RMS of each and
// the total in the title, in pixels or arcseconds. Zooming acts on the time axis only:
// drag across a stretch to see it alone, turn the wheel to zoom around the pointer, right
// click to zoom back out, Home to see everything again.
class GuideGraph : public QChartView {
  Q_OBJECT

 public:
  enum class Units { Pixels, Arcseconds };

  // The graph keeps the log (moved in, not copied); name is how the title names it.
  GuideGraph(GuideLogFile log, const QString& name, QWidget* parent = nullptr);

  static QColor raColor() { return QColor(20, 90, 255); }   // blue, as the field draws RA
  static QColor decColor() { return QColor(230, 30, 30); }  // red for Dec

  // Arcseconds need every run's pixel scale; without one the graph stays in pixels.
  bool canShowArcseconds() const;
  void setUnits(Units units);
  Units units() const { return units_; }
  QString titleText() const;
  void resetZoom();
  // The curves over the plot area; the chart's own series, one per axis, carry only the
  // legend's entries and the axes.
  const GuideCurves& curves() const { return *curves_; }

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();

  GuideLogFile log_;
  std::vector<double> offsets_;  // seconds from the first run's start to each run's
  QString name_;
  GuideCurves* curves_ = nullptr;  // owned by the chart
  Units units_ = Units::Pixels;
  double firstTime_ = 0.0;  // seconds, the time axis's full range
  double lastTime_ = 0.0;
};

}  // namespace astreval
