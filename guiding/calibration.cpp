// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/calibration.h"

#include <algorithm>
#include <cmath>

namespace astreval {

namespace {

constexpr int kMaxMagnitude = 63;  // one second, in 63rds
constexpr double kDegrees = 180.0 / M_PI;
// Past this declination the cosine is too small to scale the right-ascension speed by:
// near the pole a calibration is kept as it was made.
constexpr double kMaxScaledDeclination = 85.0;  // degrees

// One axis of a calibrated correction: seconds of pulse, signed, to magnitude and bit.
AxisCorrection axisOf(std::int16_t offset, double seconds) {
  AxisCorrection a;
  a.offset = offset;
  const double exact = std::abs(seconds) * kMaxMagnitude;
  // Compared first, so that a huge value never reaches the conversion to int.
  if (!std::isfinite(exact) || exact >= kMaxMagnitude + 0.5) {
    a.magnitude = kMaxMagnitude;
    a.flagged = true;
  } else {
    a.magnitude = static_cast<int>(std::round(exact));
  }
  a.percent =
      static_cast<int>(std::round(static_cast<double>(a.magnitude) / kMaxMagnitude * 100.0));
  a.direction = seconds >= 0.0 ? 1 : 0;
  return a;
}

}  // namespace

const char* directionName(GuideDirection direction) {
  switch (direction) {
    case GuideDirection::West:
      return "West";
    case GuideDirection::East:
      return "East";
    case GuideDirection::North:
      return "North";
    case GuideDirection::South:
      return "South";
  }
  return "West";
}

std::vector<GuideCorrection> pulseGroups(const CalibrationPulse& pulse) {
  std::vector<GuideCorrection> groups;
  const bool ra =
      pulse.direction == GuideDirection::West || pulse.direction == GuideDirection::East;
  const int bit =
      pulse.direction == GuideDirection::West || pulse.direction == GuideDirection::North ? 1 : 0;
  for (int left = std::max(0, pulse.sixtyThirds); left > 0; left -= kMaxMagnitude) {
    GuideCorrection c;
    AxisCorrection moving;
    moving.magnitude = std::min(left, kMaxMagnitude);
    moving.percent =
        static_cast<int>(std::round(static_cast<double>(moving.magnitude) / kMaxMagnitude * 100.0));
    moving.direction = bit;
    AxisCorrection still;
    still.direction = 1;  // as a zero offset gives it
    c.ra = ra ? moving : still;
    c.dec = ra ? still : moving;
    c.bytes = correctionBytes(c.ra, c.dec);
    groups.push_back(c);
  }
  return groups;
}

double Calibration::raRate() const {
  return std::hypot(westX, westY);
}

double Calibration::decRate() const {
  return std::hypot(northX, northY);
}

double Calibration::raAngle() const {
  return std::atan2(westY, westX) * kDegrees;
}

double Calibration::decAngle() const {
  return std::atan2(northY, northX) * kDegrees;
}

double Calibration::squareError() const {
  double between = std::abs(decAngle() - raAngle());
  if (between > 180.0) between = 360.0 - between;
  return std::abs(between - 90.0);
}

bool Calibration::mirrored() const {
  return westX * northY - westY * northX < 0.0;
}

std::optional<Calibration::AxisSeconds> Calibration::secondsFor(double dX, double dY) const {
  // (dX, dY) = ra * west + dec * north, solved by Cramer's rule: exact whatever the angle
  // between the axes, and the projection on each axis when they are square.
  const double det = westX * northY - westY * northX;
  if (!std::isfinite(det) || std::abs(det) < 1e-9) return std::nullopt;
  return AxisSeconds{(dX * northY - dY * northX) / det, (westX * dY - westY * dX) / det};
}

Calibration Calibration::atDeclination(double degrees) const {
  Calibration c = *this;
  if (!declination || std::abs(*declination) > kMaxScaledDeclination ||
      std::abs(degrees) > kMaxScaledDeclination)
    return c;
  const double scale = std::cos(degrees / kDegrees) / std::cos(*declination / kDegrees);
  c.westX *= scale;
  c.westY *= scale;
  c.declination = degrees;
  return c;
}

Calibration Calibration::pierFlipped() const {
  // As the field's guiders do after a meridian flip: the declination's sense turns over,
  // right ascension keeps its own.
  Calibration c = *this;
  c.northX = -northX;
  c.northY = -northY;
  if (pierSide) c.pierSide = 1 - *pierSide;
  return c;
}

GuideCorrection calibratedCorrection(std::int16_t dX, std::int16_t dY,
                                     const Calibration& calibration, const GuideParams& params) {
  GuideCorrection c;
  c.resolution = resolutionOf(params.pixelSize, params.focalLength);
  const auto seconds = calibration.secondsFor(dX, dY);
  if (!seconds) {
    // A calibration without two axes moves nothing: both shown in red.
    c.ra.offset = dX;
    c.dec.offset = dY;
    c.ra.flagged = c.dec.flagged = true;
    c.ra.direction = c.dec.direction = 1;
  } else {
    c.ra = axisOf(dX, seconds->ra);
    c.dec = axisOf(dY, seconds->dec);
  }
  c.bytes = correctionBytes(c.ra, c.dec);
  return c;
}

}  // namespace astreval
