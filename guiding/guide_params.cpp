// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guide_params.h"

#include <cmath>

namespace astreval {

double resolutionOf(double pixelSize, double focalLength) {
  // The order of operations is the system's own: half a pixel in centimetres over the
  // focal length, its arctangent, then from radians to arcseconds, doubled.
  double t = pixelSize / 2.0;
  t = t * 0.0001;
  t = t / focalLength;
  t = std::atan(t);
  t = t / M_PI;
  t = t * 180.0;
  t = t * 3600.0;
  return t * 2.0;
}

}  // namespace astreval
