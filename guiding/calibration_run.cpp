// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/calibration_run.h"

#include <algorithm>
#include <cmath>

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

CalibrationRun::Point CalibrationRun::slope(const std::vector<Point>& leg) const {
  const double dt = settings_.stepSixtyThirds / 63.0;
  const double n = static_cast<double>(leg.size());
  double tMean = 0.0, xMean = 0.0, yMean = 0.0;
  for (std::size_t i = 0; i < leg.size(); ++i) {
    tMean += static_cast<double>(i) * dt / n;
    xMean += leg[i].x / n;
    yMean += leg[i].y / n;
  }
  double tt = 0.0, tx = 0.0, ty = 0.0;
  for (std::size_t i = 0; i < leg.size(); ++i) {
    const double t = static_cast<double>(i) * dt - tMean;
    tt += t * t;
    tx += t * (leg[i].x - xMean);
    ty += t * (leg[i].y - yMean);
  }
  if (tt <= 0.0) return {};
  return {tx / tt, ty / tt};
}

CalibrationAdvance CalibrationRun::feed(std::optional<Point> star) {
  if (phase_ == Phase::Done) {
    CalibrationAdvance done;
    done.kind = result_ ? CalibrationAdvance::Kind::Complete : CalibrationAdvance::Kind::Failed;
    return done;
  }
  if (!star) return fail(CalibrationFailure::StarLost);
  const Point p = *star;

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
      (west ? west_ : north_) = slope(leg_);
      outwardSteps_ = step_;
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
      if (step_ < outwardSteps_) return pulse(back, row);
      rows_.push_back(row);
      if (east) {
        phase_ = Phase::North;
        legStart_ = p;
        leg_ = {p};
        step_ = 0;
        return pulse(GuideDirection::North, std::nullopt);
      }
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
  const double cleared = backlashSteps_ * settings_.stepSixtyThirds / 63.0;  // seconds
  const double rate = c.decRate();
  c.backlashMs = rate > 0.0 ? std::max(0.0, cleared - backlashMoved_ / rate) * 1000.0 : 0.0;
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
