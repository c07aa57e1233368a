// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "guiding/calibration.h"
#include "guiding/fine_control.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/mount_output.h"
#include "platform/tick_clock.h"

namespace astreval {

// How far the star stands from the reference, pixels, positive when it now lies left of
// (above) it. Taken in 16 bits, as the offsets have always been.
struct GuideOffsets {
  std::int16_t dX = 0;
  std::int16_t dY = 0;
};

// The offsets of a star measured at (starX, starY) in the tracking window whose origin is
// (windowLeft, windowTop), against the reference at (referenceX, referenceY) in the frame.
GuideOffsets guideOffsets(std::int16_t referenceX, std::int16_t referenceY, std::int16_t starX,
                          std::int16_t starY, std::int16_t windowLeft, std::int16_t windowTop);

// The guiding of one tracked frame: offsets in, the correction out, handed to the mount
// output it was made with (the four bytes on the serial link, or INDI pulses).
class Guider {
 public:
  explicit Guider(MountOutput& output) : output_(output) {}  // the output outlives the guider

  MountOutput& mountOutput() const { return output_; }

  // Off: the corrections are computed, shown and logged, and nothing reaches the mount (the
  // event server's paused guiding, or its guide output switched off). On from the start.
  void setSending(bool on) { sending_ = on; }
  bool sending() const { return sending_; }

  // Computes the correction of these offsets, sends it and returns it. With a calibration
  // the offsets are written in its measured axes (the reversal switches then play no part);
  // without one the correction is the one the parameters and switches give, byte for byte.
  GuideCorrection guide(const GuideOffsets& offsets, const GuideParams& params, bool invertRa,
                        bool invertDec);

  void setCalibration(std::optional<Calibration> calibration) {
    calibration_ = std::move(calibration);
  }
  const std::optional<Calibration>& calibration() const { return calibration_; }

  // One calibration pulse through the mount output, as its groups of at most a second;
  // each group but the last is waited out on the clock before the next goes, since a new
  // magnitude replaces the motion still running. Returns the groups sent.
  std::vector<GuideCorrection> pulse(const CalibrationPulse& pulse, TickClock& clock);
  // The fine mode's correction of sub-pixel offsets (FineControl), sent and returned.
  GuideCorrection guideFine(const FineOffsets& offsets, const GuideParams& params, bool invertRa,
                            bool invertDec);
  FineControl& fineControl() { return fine_; }
  const FineControl& fineControl() const { return fine_; }

  // The correction of the last guided frame; nothing before the first.
  const std::optional<GuideCorrection>& lastCorrection() const { return lastCorrection_; }
  // How long the motion of the last correction lasts from when it was sent, as its output
  // said; 0 before the first.
  std::chrono::milliseconds lastMotion() const { return lastMotion_; }

 private:
  std::chrono::milliseconds send(const GuideCorrection& correction);

  MountOutput& output_;
  bool sending_ = true;
  std::optional<GuideCorrection> lastCorrection_;
  std::optional<Calibration> calibration_;
  FineControl fine_;
  std::chrono::milliseconds lastMotion_{0};
};

}  // namespace astreval
