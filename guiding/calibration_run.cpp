// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/calibration_run.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace astreval {

namespace {

// A leg that ends at the step limit still gives a slope when the star went at least this
// share of the distance: a slow mount calibrates, a mount that did not move does not.
constexpr double kMinTravelShare = 0.4;

double distanceBetween(CalibrationRun::Point a, CalibrationRun::Point b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

std::string failureLine(CalibrationFailure failure) {
  switch (failure) {
    case CalibrationFailure::None:
      return "the calibration is complete";
    case CalibrationFailure::StarLost:
      return "the calibration failed: the star was lost; the previous calibration is kept";
    case CalibrationFailure::NoMotionRa:
      return "the calibration failed: the star did not move in right ascension (are the "
             "guide pulses reaching the mount?); the previous calibration is kept";
    case CalibrationFailure::NoMotionDec:
      return "the calibration failed: the star did not move in declination (are the guide "
             "pulses reaching the mount?); the previous calibration is kept";
    case CalibrationFailure::NotSquare:
      return "the calibration failed: the axes are far from square (the star was measured "
             "badly, or the mount slipped); the previous calibration is kept";
    case CalibrationFailure::LeftFrame:
      return "the calibration failed: the star reached the edge of the tracking window; put "
             "the star in its middle; the previous calibration is kept";
  }
  return {};
}

std::string failureText(CalibrationFailure failure) {
  switch (failure) {
    case CalibrationFailure::None:
      return "Calibration terminée";
    case CalibrationFailure::StarLost:
      return "Calibration impossible : l'étoile est perdue.";
    case CalibrationFailure::NoMotionRa:
      return "Calibration impossible : l'étoile ne bouge pas en ascension droite.";
    case CalibrationFailure::NoMotionDec:
      return "Calibration impossible : l'étoile ne bouge pas en déclinaison.";
    case CalibrationFailure::NotSquare:
      return "Calibration impossible : les axes ne sont pas perpendiculaires.";
    case CalibrationFailure::LeftFrame:
      return "Calibration impossible : l'étoile sort de la fenêtre de suivi.";
  }
  return {};
}

CalibrationRun::CalibrationRun() : CalibrationRun(CalibrationSettings{}, Bounds{}) {}

CalibrationRun::CalibrationRun(const CalibrationSettings& settings)
    : CalibrationRun(settings, Bounds{}) {}

CalibrationRun::CalibrationRun(const CalibrationSettings& settings, Bounds bounds)
    : settings_(settings), bounds_(bounds) {}

bool CalibrationRun::inside(Point p) const {
  const double m = settings_.edgeMargin;
  return p.x >= bounds_.left + m && p.x < bounds_.right - m && p.y >= bounds_.top + m &&
         p.y < bounds_.bottom - m;
}

CalibrationRow CalibrationRun::rowFor(GuideDirection direction, int step, Point at,
                                      Point from) const {
  CalibrationRow row;
  row.direction = direction;
  row.step = step;
  row.dx = at.x - from.x;
  row.dy = at.y - from.y;
  row.x = at.x;
  row.y = at.y;
  row.distance = distanceBetween(at, from);
  return row;
}

CalibrationAdvance CalibrationRun::pulse(GuideDirection direction,
                                         std::optional<CalibrationRow> row) {
  if (row) rows_.push_back(*row);
  ++step_;
  CalibrationAdvance next;
  next.kind = CalibrationAdvance::Kind::Pulse;
  next.pulse = CalibrationPulse{direction, settings_.stepSixtyThirds};
  next.row = row;
  return next;
}

CalibrationAdvance CalibrationRun::fail(CalibrationFailure why, std::optional<CalibrationRow> row) {
  if (row) rows_.push_back(*row);
  phase_ = Phase::Done;
  failure_ = why;
  result_.reset();
  CalibrationAdvance next;
  next.kind = CalibrationAdvance::Kind::Failed;
  next.row = row;
  return next;
}

CalibrationRun::Point CalibrationRun::slope(const std::vector<Point>& leg) {
  const double n = static_cast<double>(leg.size());
  double tMean = 0.0, xMean = 0.0, yMean = 0.0;
  for (std::size_t i = 0; i < leg.size(); ++i) {
    tMean += static_cast<double>(i) / n;
    xMean += leg[i].x / n;
    yMean += leg[i].y / n;
  }
  double tt = 0.0, tx = 0.0, ty = 0.0;
  for (std::size_t i = 0; i < leg.size(); ++i) {
    const double t = static_cast<double>(i) - tMean;
    tt += t * t;
    tx += t * (leg[i].x - xMean);
    ty += t * (leg[i].y - yMean);
  }
  if (tt <= 0.0) return {};
  return {tx / tt, ty / tt};
}

namespace {

// One leg's spread of step numbers and of positions along them, about the leg's means.
struct LegSums {
  double steps = 0.0;  // sum of (i - mean)^2
  double x = 0.0;      // sum of (i - mean)(x - mean x)
  double y = 0.0;
};

LegSums legSums(const std::vector<CalibrationRun::Point>& leg) {
  LegSums sums;
  const double n = static_cast<double>(leg.size());
  if (leg.size() < 2) return sums;
  double iMean = 0.0, xMean = 0.0, yMean = 0.0;
  for (std::size_t i = 0; i < leg.size(); ++i) {
    iMean += static_cast<double>(i) / n;
    xMean += leg[i].x / n;
    yMean += leg[i].y / n;
  }
  for (std::size_t i = 0; i < leg.size(); ++i) {
    const double t = static_cast<double>(i) - iMean;
    sums.steps += t * t;
    sums.x += t * (leg[i].x - xMean);
    sums.y += t * (leg[i].y - yMean);
  }
  return sums;
}

}  // namespace

void CalibrationRun::fitAxes(const std::vector<Point>& south) {
  // Every step takes the same time on the sky, so the sky's own drift (the periodic
  // error, the polar alignment's) adds the same move d to each step of every leg, while a
  // pulse's move turns over between a leg out and its way back. One least-squares fit of
  // all four legs, each with its own start, gives the two axes' moves per step and d:
  // the legs out and back of an axis take the drift out of it, and a way South cut short
  // by the gears' play leans on the drift the right-ascension legs measured.
  const double dt = settings_.stepSixtyThirds / 63.0;
  const LegSums w = legSums(westLeg_), e = legSums(eastBack_), n = legSums(northLeg_),
                s = legSums(south);
  // Unknowns ra, dec, d; the same matrix for x and for y.
  const double a11 = w.steps + e.steps, a13 = w.steps - e.steps;
  const double a22 = n.steps + s.steps, a23 = n.steps - s.steps;
  const double a33 = w.steps + e.steps + n.steps + s.steps;
  const double det = a11 * (a22 * a33 - a23 * a23) - a13 * (a13 * a22);
  const double scale = a11 * a22 * a33;
  if (dt <= 0.0 || !(scale > 0.0) || std::abs(det) < 1e-6 * scale) return;  // out-only slopes stay
  const auto solve = [&](double b1, double b2, double b3) {
    // Cramer's rule on [[a11 0 a13] [0 a22 a23] [a13 a23 a33]].
    const double ra = (b1 * (a22 * a33 - a23 * a23) + a13 * (b2 * a23 - b3 * a22)) / det;
    const double dec = (a11 * (b2 * a33 - b3 * a23) + a13 * (b1 * a23 - b2 * a13)) / det;
    return std::pair<double, double>{ra, dec};
  };
  const auto [raX, decX] = solve(w.x - e.x, n.x - s.x, w.x + e.x + n.x + s.x);
  const auto [raY, decY] = solve(w.y - e.y, n.y - s.y, w.y + e.y + n.y + s.y);
  west_ = {raX / dt, raY / dt};
  north_ = {decX / dt, decY / dt};
}

CalibrationAdvance CalibrationRun::missed(bool atEdge) {
  if (phase_ == Phase::Done) return feed(std::nullopt);
  const CalibrationFailure why =
      atEdge ? CalibrationFailure::LeftFrame : CalibrationFailure::StarLost;
  if (phase_ == Phase::Start || ++lostInRow_ >= settings_.maxLostFrames) return fail(why);
  CalibrationAdvance wait;
  wait.kind = CalibrationAdvance::Kind::Wait;
  return wait;
}

CalibrationAdvance CalibrationRun::feed(std::optional<Point> star) {
  if (phase_ == Phase::Done) {
    CalibrationAdvance done;
    done.kind = result_ ? CalibrationAdvance::Kind::Complete : CalibrationAdvance::Kind::Failed;
    return done;
  }
  if (!star) return fail(CalibrationFailure::StarLost);
  const Point p = *star;
  lostInRow_ = 0;

  switch (phase_) {
    case Phase::Start:
      if (!inside(p)) return fail(CalibrationFailure::LeftFrame);
      phase_ = Phase::Backlash;
      legStart_ = p;
      step_ = 0;
      return pulse(GuideDirection::North, std::nullopt);

    case Phase::Backlash: {
      CalibrationRow row = rowFor(GuideDirection::North, step_, p, legStart_);
      row.clearing = true;
      if (!inside(p)) return fail(CalibrationFailure::LeftFrame, row);
      // The play is taken up once the star has stayed moved for two frames running: one
      // frame's seeing can move a star that far with the gears still in their play.
      backlashConfirmed_ = row.distance >= settings_.backlashMove ? backlashConfirmed_ + 1 : 0;
      if (backlashConfirmed_ >= 2) {
        backlashMoved_ = row.distance;
        backlashSteps_ = step_;
        phase_ = Phase::West;
        legStart_ = p;
        leg_ = {p};
        step_ = 0;
        return pulse(GuideDirection::West, row);
      }
      if (step_ >= settings_.maxBacklashSteps) return fail(CalibrationFailure::NoMotionDec, row);
      return pulse(GuideDirection::North, row);
    }

    case Phase::West:
    case Phase::North: {
      const bool west = phase_ == Phase::West;
      const GuideDirection out = west ? GuideDirection::West : GuideDirection::North;
      const CalibrationRow row = rowFor(out, step_, p, legStart_);
      if (!inside(p)) return fail(CalibrationFailure::LeftFrame, row);
      leg_.push_back(p);
      if (row.distance < settings_.distance && step_ < settings_.maxSteps) return pulse(out, row);
      if (row.distance < kMinTravelShare * settings_.distance)
        return fail(west ? CalibrationFailure::NoMotionRa : CalibrationFailure::NoMotionDec, row);
      // The outward slope, for the way back's direction; all four legs' fit replaces it.
      const Point perStep = slope(leg_);
      const double steps = 63.0 / settings_.stepSixtyThirds;  // per second of pulse
      (west ? west_ : north_) = Point{perStep.x * steps, perStep.y * steps};
      (west ? westLeg_ : northLeg_) = leg_;
      outwardSteps_ = step_;
      turn_ = p;
      back_.clear();
      backMoved_ = 0;
      phase_ = west ? Phase::East : Phase::South;
      step_ = 0;
      return pulse(west ? GuideDirection::East : GuideDirection::South, row);
    }

    case Phase::East:
    case Phase::South: {
      const bool east = phase_ == Phase::East;
      const GuideDirection back = east ? GuideDirection::East : GuideDirection::South;
      const CalibrationRow row = rowFor(back, step_, p, legStart_);
      if (!inside(p)) return fail(CalibrationFailure::LeftFrame, row);
      // How far the star has come back along the axis since the turn: until it has, the
      // pulses went into the gears' play. The positions from there on are the way back's
      // for the fit; one frame thrown back by seeing and followed by one that is not is
      // dropped from them.
      const Point axis = east ? west_ : north_;
      const double length = std::hypot(axis.x, axis.y);
      const double returned =
          length > 0.0 ? ((turn_.x - p.x) * axis.x + (turn_.y - p.y) * axis.y) / length : 0.0;
      if (returned >= settings_.backlashMove) {
        ++backMoved_;
        back_.push_back(p);
      } else {
        backMoved_ = 0;
        back_.clear();
      }
      // South goes on past the outward leg's count while the star has not begun to come
      // back, so that the play a reversal always crosses is measured whichever way the
      // gears were engaged when the run began (at most maxBacklashSteps more).
      const bool allSteps = step_ >= outwardSteps_;
      const bool outOfPlay =
          east || backMoved_ >= 1 || step_ >= outwardSteps_ + settings_.maxBacklashSteps;
      if (!allSteps || !outOfPlay) return pulse(back, row);
      if (!east) {
        reversalSteps_ = step_;
        reversalReturned_ = returned;
      }
      rows_.push_back(row);
      if (east) {
        eastBack_ = back_;
        back_.clear();
        backMoved_ = 0;
        phase_ = Phase::North;
        legStart_ = p;
        leg_ = {p};
        step_ = 0;
        return pulse(GuideDirection::North, std::nullopt);
      }
      fitAxes(back_);
      return complete(row);
    }

    case Phase::Done:
      break;
  }
  return fail(CalibrationFailure::StarLost);
}

CalibrationAdvance CalibrationRun::complete(const CalibrationRow& row) {
  Calibration c;
  c.westX = west_.x;
  c.westY = west_.y;
  c.northX = north_.x;
  c.northY = north_.y;
  c.backlashSteps = backlashSteps_;
  // The play seen twice: by the first North pulses (none when the gears were engaged
  // North already) and by the way South, which crosses all of it after the North leg (at
  // least as much as its pulses took, should they not have sufficed). The larger is said.
  const double dt = settings_.stepSixtyThirds / 63.0;
  const double cleared = backlashSteps_ * dt;  // seconds
  const double reversed = reversalSteps_ * dt;
  const double rate = c.decRate();
  if (rate > 0.0) {
    const double play = std::max(cleared - backlashMoved_ / rate,
                                 reversed - std::max(0.0, reversalReturned_) / rate);
    c.backlashMs = std::max(0.0, play) * 1000.0;
  }
  if (c.raRate() <= 0.0 || c.decRate() <= 0.0) {
    phase_ = Phase::Done;
    failure_ = c.raRate() <= 0.0 ? CalibrationFailure::NoMotionRa : CalibrationFailure::NoMotionDec;
  } else if (c.squareError() > settings_.maxSquareError) {
    phase_ = Phase::Done;
    failure_ = CalibrationFailure::NotSquare;
  }
  CalibrationAdvance next;
  next.row = row;
  phase_ = Phase::Done;
  if (failure_ != CalibrationFailure::None) {
    next.kind = CalibrationAdvance::Kind::Failed;
    return next;
  }
  result_ = c;
  next.kind = CalibrationAdvance::Kind::Complete;
  return next;
}

}  // namespace astreval
