// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>

#include "guiding/calibration.h"
#include "guiding/calibration_run.h"

namespace astreval {

// What a calibration run did in a step of the cycle, for the windows, the event server and
// the guide log.
struct CalibrationEvent {
  enum class Kind {
    Started,   // at (x, y), the star where the run begins
    Step,      // row: a pulse ended, the star where it stands now
    Complete,  // calibration: what was measured, now in use
    Failed,    // failure: why; the calibration in use is the one before
  };
  Kind kind = Kind::Started;
  double x = 0.0;  // frame pixels, Started
  double y = 0.0;
  std::optional<CalibrationRow> row;
  std::optional<Calibration> calibration;
  CalibrationFailure failure = CalibrationFailure::None;
  CalibrationSettings settings;  // the run's
};

// Where the mount points, when its driver says (INDI does; the serial line does not).
struct MountPointing {
  std::optional<double> declination;  // degrees
  std::optional<int> pierSide;        // 0 east, 1 west
};

}  // namespace astreval
