// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/mount_output.h"

namespace astreval {

std::chrono::milliseconds motionOf(int magnitude) {
  constexpr int kMaxMagnitude = 63;  // one second
  return std::chrono::milliseconds((magnitude * 1000 + kMaxMagnitude / 2) / kMaxMagnitude);
}

}  // namespace astreval
