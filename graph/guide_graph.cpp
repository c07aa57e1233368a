// SPDX-License-Identifier: GPL-3.0-or-later
#include "graph/guide_graph.h"

#include <QChart>
#include <QKeyEvent>
#include <QLineSeries>
#include <QValueAxis>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "graph/guide_curves.h"

namespace astreval {

namespace {

constexpr double kWheelStep = 1.25;  // one notch narrows or widens the time axis this much
constexpr int kLineWidth = 1;        // pixels: a night has thousands of frames
constexpr int kTimeTicks = 8;        // about this many labelled times across the axis

// 1, 2 or 5 times a power of ten, near span / ticks: times that read easily.
double niceStep(double span, int ticks) {
  const double raw = std::max(span / ticks, 1e-3);
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (raw <= m * decade) return m * decade;
  return 10.0 * decade;
}

// Seconds from the first run's start to each run's, from their "Guiding Begins at" times;
// runs without a readable time follow the one before.
std::vector<double> runOffsets(const std::vector<GuideRun>& runs) {
  std::vector<double> offsets;
  double next = 0.0;
  for (const GuideRun& run : runs) {
    double at = next;
    if (!runs.empty() && runs.front().begins.isValid() && run.begins.isValid())
      at = static_cast<double>(runs.front().begins.secsTo(run.begins));
    offsets.push_back(at);
    next = at + (run.points.empty() ? 0.0 : run.points.back().time) + 1.0;
  }
  return offsets;
}

}  // namespace

GuideGraph::GuideGraph(GuideLogFile log, const QString& name, QWidget* parent)
    : QChartView(parent), log_(std::move(log)), offsets_(runOffsets(log_.runs)), name_(name) {
  setRubberBand(QChartView::HorizontalRubberBand);
  setFocusPolicy(Qt::StrongFocus);
  // Plain pixels, so that each curve is drawn in its own colour and nothing between.
  setRenderHint(QPainter::Antialiasing, false);
  rebuild();
}

bool GuideGraph::canShowArcseconds() const {
  return std::all_of(log_.runs.begin(), log_.runs.end(),
                     [](const GuideRun& r) { return r.pixelScale > 0.0; });
}

void GuideGraph::setUnits(Units units) {
  if (units == Units::Arcseconds && !canShowArcseconds()) units = Units::Pixels;
  units_ = units;
  rebuild();
}

QString GuideGraph::titleText() const {
  const bool arcsec = units_ == Units::Arcseconds;
  // Each run in its own scale, so a log of several setups still adds up.
  const Rms rms = arcsec ? rmsInArcseconds(log_.runs) : rmsOf(log_.runs);
  const QString unit = arcsec ? "\"" : " px";
  return QString("%1: RMS RA %2%5, Dec %3%5, total %4%5 (%6 frames)")
      .arg(name_)
      .arg(rms.ra, 0, 'f', arcsec ? 2 : 3)
      .arg(rms.dec, 0, 'f', arcsec ? 2 : 3)
      .arg(rms.total, 0, 'f', arcsec ? 2 : 3)
      .arg(unit)
      .arg(rms.count);
}

void GuideGraph::rebuild() {
  auto* chart = new QChart;
  chart->setTitle(titleText());
  const bool arcsec = units_ == Units::Arcseconds;
  double lowest = 0.0, highest = 0.0;
  bool any = false;
  firstTime_ = lastTime_ = 0.0;
  std::vector<double> scales;
  for (std::size_t i = 0; i < log_.runs.size(); ++i) {
    const GuideRun& run = log_.runs[i];
    const double scale = arcsec ? run.pixelScale : 1.0;
    scales.push_back(scale);
    for (const GuidePoint& p : run.points) {
      const double t = offsets_[i] + p.time;
      lowest = std::min({lowest, p.ra * scale, p.dec * scale});
      highest = std::max({highest, p.ra * scale, p.dec * scale});
      firstTime_ = any ? std::min(firstTime_, t) : t;
      lastTime_ = any ? std::max(lastTime_, t) : t;
      any = true;
    }
  }
  // One series per axis, however many runs: they name the curves in the legend and hold
  // the axes; the points are drawn by GuideCurves.
  auto* ra = new QLineSeries;
  auto* dec = new QLineSeries;
  ra->setName("RA");
  dec->setName("Dec");
  const QPen raPen(raColor(), kLineWidth), decPen(decColor(), kLineWidth);
  ra->setPen(raPen);
  dec->setPen(decPen);
  chart->addSeries(ra);
  chart->addSeries(dec);
  auto* time = new QValueAxis;
  time->setTitleText("seconds");
  time->setRange(firstTime_, any && lastTime_ > firstTime_ ? lastTime_ : firstTime_ + 1.0);
  time->setTickType(QValueAxis::TicksDynamic);
  time->setTickAnchor(0.0);
  time->setTickInterval(niceStep(time->max() - time->min(), kTimeTicks));
  time->setLabelFormat("%g");
  // The interval follows the zoom.
  connect(time, &QValueAxis::rangeChanged, time, [time](double low, double high) {
    time->setTickInterval(niceStep(high - low, kTimeTicks));
  });
  auto* error = new QValueAxis;
  error->setTitleText(arcsec ? "arcseconds" : "pixels");
  // Symmetric about 0, with a little room, so that the sign of the error reads at a glance.
  const double reach = std::max({std::abs(lowest), std::abs(highest), arcsec ? 0.5 : 1.0}) * 1.1;
  error->setRange(-reach, reach);
  error->setTickType(QValueAxis::TicksDynamic);
  error->setTickAnchor(0.0);
  error->setTickInterval(niceStep(2.0 * reach, 6));
  error->setLabelFormat("%g");
  chart->addAxis(time, Qt::AlignBottom);
  chart->addAxis(error, Qt::AlignLeft);
  for (QLineSeries* s : {ra, dec}) {
    s->attachAxis(time);
    s->attachAxis(error);
  }
  chart->legend()->setAlignment(Qt::AlignTop);
  curves_ =
      new GuideCurves(chart, time, error, log_.runs, offsets_, std::move(scales), raPen, decPen);
  QChart* old = this->chart();
  setChart(chart);
  delete old;
}

void GuideGraph::resetZoom() {
  chart()->zoomReset();
}

void GuideGraph::wheelEvent(QWheelEvent* event) {
  const auto axes = chart()->axes(Qt::Horizontal);
  if (axes.isEmpty() || event->angleDelta().y() == 0) return;
  auto* time = static_cast<QValueAxis*>(axes.front());
  const QRectF area = chart()->plotArea();
  const double at =
      std::clamp((event->position().x() - area.left()) / std::max(1.0, area.width()), 0.0, 1.0);
  const double factor = event->angleDelta().y() > 0 ? 1.0 / kWheelStep : kWheelStep;
  const double span = (time->max() - time->min()) * factor;
  const double centre = time->min() + at * (time->max() - time->min());
  time->setRange(centre - at * span, centre + (1.0 - at) * span);
  event->accept();
}

void GuideGraph::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Home) {
    resetZoom();
    const auto axes = chart()->axes(Qt::Horizontal);
    if (!axes.isEmpty()) axes.front()->setRange(firstTime_, std::max(lastTime_, firstTime_ + 1.0));
    return;
  }
  QChartView::keyPressEvent(event);
}

}  // namespace astreval
