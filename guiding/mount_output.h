// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>

#include "guiding/guide_corrections.h"

namespace astreval {

// Where a guided frame's correction goes: the part between the guide update and the wire.
// A correction is, per axis, a magnitude 0..63 in 63rds of a second at that axis's drift
// speed and the direction bit after the reversal; an output turns it into motion.
// The drift speeds of the guiding parameters, arcseconds per second: how far one second of
// correction moves the mount on each axis.
struct DriftSpeeds {
  double ra = 0.0;
  double dec = 0.0;
};
// The drift speeds as the parameters hold them now (the dialog may change them); none
// before the parameters are loaded.
using DriftSpeedsSource = std::function<std::optional<DriftSpeeds>()>;

class MountOutput {
 public:
  virtual ~MountOutput() = default;
  // Called once per guided frame, on the window's thread.
  virtual void send(const GuideCorrection& correction) = 0;
};

}  // namespace astreval
