// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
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

// How long a magnitude 0..63 moves the mount: magnitude x 1000 / 63 ms, rounded to the
// nearest ms (halves up), 0..1000 ms.
std::chrono::milliseconds motionOf(int magnitude);

class MountOutput {
 public:
  virtual ~MountOutput() = default;
  // Called once per guided frame, on the window's thread. Returns how long the motion it
  // set off lasts from now (the longer axis; 0 when nothing moves, as when nothing could be
  // sent), so that the next exposure can wait for the mount to stand still.
  virtual std::chrono::milliseconds send(const GuideCorrection& correction) = 0;
};

}  // namespace astreval
