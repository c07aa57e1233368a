// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"

namespace astreval {

// The four ways a guide pulse moves the mount. On both outputs West and North are the
// direction bit 1 of the right-ascension and the declination axis (the star's move that
// follows is whatever the camera's angle makes of it); East and South the bit 0.
enum class GuideDirection { West, East, North, South };
const char* directionName(GuideDirection direction);  // "West", "East", "North", "South"

// One calibration pulse, in 63rds of a second as the correction bytes count, so that the
// length measured is the length sent on either output.
struct CalibrationPulse {
  GuideDirection direction = GuideDirection::West;
  int sixtyThirds = 0;
  double seconds() const { return sixtyThirds / 63.0; }
};

// The groups of one pulse as corrections: on its axis magnitudes of at most 63 (one second
// each) that add up to the pulse, the other axis at magnitude 0. The serial output sends
// each as its four bytes, the INDI output as a timed pulse; each group must have run out
// before the next goes, since a new magnitude replaces the motion still running.
std::vector<GuideCorrection> pulseGroups(const CalibrationPulse& pulse);

// What a calibration run measured: how one second of pulse on each axis moves the star in
// the frame (pixels; x the column, y the row), and what else it saw. With it the guider
// writes the star's offset in the measured axes and pulses each axis for as long as its
// own speed needs, at whatever angle the camera sits and whichever way it is mirrored.
struct Calibration {
  double westX = 0.0;  // pixels per second of West pulse
  double westY = 0.0;
  double northX = 0.0;  // pixels per second of North pulse
  double northY = 0.0;
  double backlashMs = 0.0;            // declination pulse that moved nothing before the star moved
  int backlashSteps = 0;              // North pulses it took to clear
  std::int64_t madeAt = 0;            // seconds since 1970 (UTC) when it was made; 0: unknown
  std::optional<double> declination;  // degrees, the mount's when it was made
  std::optional<int> pierSide;        // 0 east, 1 west, the mount's when it was made

  double raRate() const;       // pixels per second of pulse, right ascension
  double decRate() const;      // pixels per second of pulse, declination
  double raAngle() const;      // degrees, the camera's angle: West's move against the columns
  double decAngle() const;     // degrees, North's move against the columns
  double squareError() const;  // degrees from square between the two axes
  bool mirrored() const;       // North lies anticlockwise of West on the screen (y down)

  // The seconds of West (negative: East) and North (negative: South) pulse that move the
  // star by (dX, dY) pixels. Nothing when the axes are parallel.
  struct AxisSeconds {
    double ra = 0.0;
    double dec = 0.0;
  };
  std::optional<AxisSeconds> secondsFor(double dX, double dY) const;

  // The same calibration at another declination (the right-ascension speed goes with its
  // cosine, the declination speed does not) and on the other side of the pier (the mount
  // turned over: North's move is reversed in the frame).
  Calibration atDeclination(double degrees) const;
  Calibration pierFlipped() const;
  bool operator==(const Calibration&) const = default;
};

// The correction of the offsets (reference - star, pixels) through a calibration: each
// axis's pulse in 63rds of a second, rounded halves away from zero and clamped at 63
// (shown in red), the direction bit from its sign, the same four bytes as ever. The
// reversal switches are not applied: the calibration measured the mount as it is wired.
// offset keeps the frame's offsets, as the guide window shows them.
GuideCorrection calibratedCorrection(std::int16_t dX, std::int16_t dY,
                                     const Calibration& calibration, const GuideParams& params);

}  // namespace astreval
