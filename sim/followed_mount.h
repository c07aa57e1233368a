// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include "sim/sky.h"

namespace astreval {

// A telescope outside the simulator (such as the INDI telescope simulator) that the
// built-in sky follows: the star moves by that telescope's motion since its coordinates
// were first seen, at the simulated camera's plate scale, on top of what the simulated
// mount does. The motion is the axes' motion, as guide rates are: an hour of right
// ascension is 54000 arcsec whatever the declination (the guide star stands on the
// equator). The star moves toward larger columns as the telescope moves west (its right
// ascension falls) and toward larger rows as it moves north (its declination rises), as
// direction bit 1 of a correction moves it.
//
// A jump of more than kJumpDegrees on either axis between two readings is not followed: it
// is a sync (the telescope told where it points, without moving) or a slew to another
// field, and either way the guide star cannot follow it. The coordinates start again from
// there, as after a restart. Guide pulses move arcseconds a reading; a degree is more than
// a thousand pixels at the coarsest plate scale.
class FollowedMount {
 public:
  static constexpr double kArcsecPerHour = 54000.0;  // of right ascension, 15 x 3600
  static constexpr double kArcsecPerDegree = 3600.0;
  static constexpr double kJumpDegrees = 1.0;  // of axis motion between two readings

  // True when the coordinates were taken as a new start (the first ones, or a jump).
  bool setCoordinates(double raHours, double decDegrees);
  // The coordinates start again from wherever they are next (a restarted driver); the
  // motion so far stays.
  void restart();
  // The star's shift, pixels at `resolution` arcsec per pixel.
  Sky::Point offset(double resolution) const;
  bool following() const { return reference_.has_value(); }

 private:
  struct Coordinates {
    double ra = 0.0;   // hours
    double dec = 0.0;  // degrees
  };
  std::optional<Coordinates> reference_;
  Coordinates last_;
  double settledWest_ = 0.0;  // arcsec, from sessions before the last restart
  double settledNorth_ = 0.0;
};

}  // namespace astreval
