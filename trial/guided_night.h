// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guiding/calibration.h"
#include "sim/sim_options.h"
#include "sim/sky.h"

namespace astreval {

// A night of guiding on the simulated rig, judged by what really happened. The program's
// own acquisition cycle runs it, tick by tick of the camera view's timer: the parallel-port
// source reads each frame from the simulated camera, the star measurement finds the star,
// the guider sends the corrections on the serial link to the mount's pseudo-terminal, on a
// test clock. The simulator's ground truth then says where the telescope really pointed
// during every frame.
struct NightPlan {
  SimOptions sim;  // the sky, the camera and the mount
  // ms, the guider's long exposure. The panel sets exposures by code, not by time: the
  // night runs at the code whose exposure is nearest (2000: code 248, 1977.7 ms).
  int exposureMs = 2000;
  int trackingSeconds = 600;  // how long tracking runs once it has started
  bool guide = true;          // corrections sent; false: tracking only watches
  bool invert = false;        // the guider's direction reversal, both axes
  bool darkFrame = false;     // a dark frame taken capped before tracking, and subtracted
  bool calibrate = false;     // a calibration run ("Calibrer") on the star before tracking
  // The fine mode ("Guidage fin"): the star measured to a sub-pixel, the fine lost-star
  // rule and the fine control; false: the whole-pixel measurement, as by default.
  bool fine = false;
};

// One tracked frame: what the guider measured, and the truth.
struct NightFrame {
  Sky::FrameTruth truth;
  Sky::Point error;   // the telescope's mean pointing less the reference frame's, pixels
  int measuredX = 0;  // the guider's star position, frame pixels
  int measuredY = 0;
  int offsetX = 0;  // the offset the guider corrected (reference - star), pixels
  int offsetY = 0;
  int starPixels = 0;
  bool lost = false;         // the guider's lost-star rule held it at the reference
  bool misMeasured = false;  // measured more than 2 pixels from where the light fell
};

struct NightOutcome {
  std::string failure;             // empty when the night ran; else why it could not
  double resolution = 0.0;         // arcsec per pixel
  std::uint16_t exposureCode = 0;  // the panel's exposure code the night ran at
  double exposureMs = 0.0;         // and its exposure, ms
  std::vector<NightFrame> frames;  // the tracked frames, the reference frame not among them
  // The true error over the tracked frames, pixels. The RMS is about the run's own mean,
  // as a guiding RMS is: a steady offset from where tracking began does not smear a long
  // exposure. The mean is that offset; the peak the farthest the telescope was from where
  // it pointed when tracking began; the drift where it ended.
  double rmsX = 0.0, rmsY = 0.0;
  double meanX = 0.0, meanY = 0.0;
  double peak = 0.0;
  double drift = 0.0;
  int worstOffset = 0;  // the guider's own largest offset, pixels, either axis
  int lostFrames = 0;
  int misMeasuredFrames = 0;
  // The frame-to-frame image motion the frames really had (RMS per axis, pixels), and the
  // floor it sets with the truncated centroid: sqrt(1/12 + jitter^2) per axis.
  double jitterX = 0.0, jitterY = 0.0;
  std::optional<Calibration> calibration;  // what the run measured, when the plan asked
  std::uint64_t bytesToMount = 0;
  std::uint64_t bytesIgnored = 0;

  double rms() const;         // both axes together: sqrt(rmsX^2 + rmsY^2)
  double floor() const;       // per axis
  double floorRatio() const;  // the per-axis RMS over the floor
};

NightOutcome runGuidedNight(const NightPlan& plan);

}  // namespace astreval
