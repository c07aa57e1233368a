// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/followed_mount.h"

#include <cmath>

namespace astreval {

namespace {

// Turns a telescope's absolute coordinates into a star shift in pixels. setCoordinates keeps the
// latest reading and the reference it is measured from, restart folds the motion between the two
// into the settled sums, and offset adds the motion since the reference to those sums.
struct Motion {
  double west = 0.0;  // arcsec
  double north = 0.0;
};

// Right ascension differences across 0 h take the short way round.
double hoursBetween(double from, double to) {
  double d = std::fmod(to - from, 24.0);
  // From 23.9 h to 0.1 h, -23.8 becomes +0.2.
  if (d > 12.0) d -= 24.0;
  if (d <= -12.0) d += 24.0;
  return d;
}

}  // namespace

bool FollowedMount::setCoordinates(double raHours, double decDegrees) {
  if (!std::isfinite(raHours) || !std::isfinite(decDegrees)) return false;
  if (reference_) {
    const double raDegrees = std::abs(hoursBetween(last_.ra, raHours)) * 15.0;
    // restart has to run before last_ is overwritten, so that the jump itself stays out of the
    // settled motion.
    if (raDegrees > kJumpDegrees || std::abs(decDegrees - last_.dec) > kJumpDegrees) restart();
  }
  last_ = {raHours, decDegrees};
  if (reference_) return false;
  reference_ = last_;
  return true;
}

void FollowedMount::restart() {
  if (!reference_) return;
  settledWest_ -= hoursBetween(reference_->ra, last_.ra) * kArcsecPerHour;
  settledNorth_ += (last_.dec - reference_->dec) * kArcsecPerDegree;
  reference_.reset();
}

Sky::Point FollowedMount::offset(double resolution) const {
  double west = settledWest_;
  double north = settledNorth_;
  if (reference_) {
    west -= hoursBetween(reference_->ra, last_.ra) * kArcsecPerHour;
    north += (last_.dec - reference_->dec) * kArcsecPerDegree;
  }
  if (!(resolution > 0.0)) return {};
  return {west / resolution, north / resolution};
}

}  // namespace astreval
