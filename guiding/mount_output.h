// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "guiding/guide_corrections.h"

namespace astreval {

// Where a guided frame's correction goes: the part between the guide update and the wire.
// A correction is, per axis, a magnitude 0..63 in 63rds of a second at that axis's drift
// speed and the direction bit after the reversal; an output turns it into motion.
class MountOutput {
 public:
  virtual ~MountOutput() = default;
  // Called once per guided frame, on the window's thread.
  virtual void send(const GuideCorrection& correction) = 0;
};

}  // namespace astreval
