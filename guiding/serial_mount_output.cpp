// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/serial_mount_output.h"

#include <algorithm>

#include "guiding/serial_link.h"

namespace astreval {

std::chrono::milliseconds SerialMountOutput::send(const GuideCorrection& correction) {
  sendCorrection(link_, correction);
  // Without an open line the bytes went nowhere, and nothing moves.
  if (!link_.isOpen()) return std::chrono::milliseconds(0);
  return motionOf(std::max(correction.ra.magnitude, correction.dec.magnitude));
}

}  // namespace astreval
