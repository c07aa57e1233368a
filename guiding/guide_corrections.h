// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "guiding/guide_params.h"

namespace astreval {

class SerialLink;

// One axis of a correction, as the guide window shows it and the mount receives it.
struct AxisCorrection {
  std::int16_t offset = 0;  // pixels, before any reversal
  int magnitude = 0;        // 0..63, in 63rds of a second
  int percent = 0;          // magnitude as a share of 63, 0..100
  bool flagged = false;     // clamped to 63, or no usable scale: shown in red
  int direction = 0;        // 1 when the (reversed) offset is zero or positive
};

struct GuideCorrection {
  double resolution = 0.0;  // arcseconds per pixel
  AxisCorrection ra;        // X, right ascension
  AxisCorrection dec;       // Y, declination
  std::array<std::uint8_t, 4> bytes{};
};

// The offsets dX = referenceX - starX - windowLeft, dY likewise, turned into the four
// correction bytes.
GuideCorrection computeCorrection(std::int16_t dX, std::int16_t dY, const GuideParams& params,
                                  bool invertRa, bool invertDec);

// The four bytes of a correction's two axes: each axis's magnitude and direction bit, then
// its end mark (magnitude 0 on the same axis with the opposite direction bit).
std::array<std::uint8_t, 4> correctionBytes(const AxisCorrection& ra, const AxisCorrection& dec);

// The four bytes with a 5 ms pause after each of the first three.
void sendCorrection(SerialLink& link, const GuideCorrection& correction);

}  // namespace astreval
