// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guide_corrections.h"

#include <cmath>
#include <cstdlib>

#include "guiding/serial_link.h"

namespace astreval {

namespace {

constexpr int kMaxMagnitude = 63;     // one second of correction, in 63rds of a second
constexpr std::int32_t kPauseMs = 5;  // between two bytes on the line
constexpr std::uint8_t kDecAxis = 2;  // bit 1 of a correction byte: declination
constexpr int kMagnitudeUnit = 4;     // bits 2..7 hold the magnitude: one step is 4

// Count of 63rds of a second per pixel of offset on one axis: arcseconds per pixel over
// arcseconds per second. A negative, zero or missing scale means the parameters describe
// no usable optics or mount; a tiny positive speed gives an infinite scale, which is
// simply a correction larger than the largest one.
bool usableScale(double resolution, double focalLength, double driftSpeed) {
  // A focal length of 0 would still give a finite resolution (the arctangent of infinity),
  // so it is rejected by itself.
  return focalLength > 0.0 && resolution >= 0.0 && driftSpeed > 0.0;
}

AxisCorrection axis(std::int16_t offset, double scale, bool usable, bool invert) {
  AxisCorrection a;
  a.offset = offset;
  if (!usable) {
    // No correction on this axis, and its percentage in red to show it.
    a.flagged = true;
  } else {
    const double pixels = std::abs(static_cast<int>(offset));
    // A star on the reference needs nothing, even at an infinite scale (0 x inf is NaN).
    const double exact = offset == 0 ? 0.0 : pixels * scale;
    // Rounding halves away from zero gives more than 63 exactly from 63.5 up; comparing
    // first keeps a huge or infinite value away from the conversion to int.
    if (exact >= kMaxMagnitude + 0.5) {
      a.magnitude = kMaxMagnitude;
      a.flagged = true;
    } else {
      a.magnitude = static_cast<int>(std::round(exact));
    }
  }
  a.percent =
      static_cast<int>(std::round(static_cast<double>(a.magnitude) / kMaxMagnitude * 100.0));
  const int signedOffset = invert ? -static_cast<int>(offset) : static_cast<int>(offset);
  a.direction = signedOffset >= 0 ? 1 : 0;
  return a;
}

}  // namespace

GuideCorrection computeCorrection(std::int16_t dX, std::int16_t dY, const GuideParams& params,
                                  bool invertRa, bool invertDec) {
  GuideCorrection c;
  c.resolution = resolutionOf(params.pixelSize, params.focalLength);
  // Divide first, then multiply, as the scale has always been computed.
  const double kRa = c.resolution / params.raDriftSpeed * kMaxMagnitude;
  const double kDec = c.resolution / params.decDriftSpeed * kMaxMagnitude;
  c.ra =
      axis(dX, kRa, usableScale(c.resolution, params.focalLength, params.raDriftSpeed), invertRa);
  c.dec = axis(dY, kDec, usableScale(c.resolution, params.focalLength, params.decDriftSpeed),
               invertDec);
  c.bytes = correctionBytes(c.ra, c.dec);
  return c;
}

std::array<std::uint8_t, 4> correctionBytes(const AxisCorrection& ra, const AxisCorrection& dec) {
  // Each axis is a pair: the correction, then a command of magnitude 0 on the same axis
  // with the opposite direction bit.
  return {static_cast<std::uint8_t>(kMagnitudeUnit * ra.magnitude + ra.direction),
          static_cast<std::uint8_t>(1 - ra.direction),
          static_cast<std::uint8_t>(kMagnitudeUnit * dec.magnitude + kDecAxis + dec.direction),
          static_cast<std::uint8_t>(kDecAxis + (1 - dec.direction))};
}

void sendCorrection(SerialLink& link, const GuideCorrection& correction) {
  link.writeUart(correction.bytes[0]);
  link.delayMs(kPauseMs);
  link.writeUart(correction.bytes[1]);
  link.delayMs(kPauseMs);
  link.writeUart(correction.bytes[2]);
  link.delayMs(kPauseMs);
  link.writeUart(correction.bytes[3]);  // the update ends here, no pause after the last
}

}  // namespace astreval
