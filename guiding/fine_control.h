// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/mount_output.h"
#include "measure/fine_measure.h"

namespace astreval {

// The settings of the fine mode's lost-star rule and control.
struct FineSettings {
  double raAggressiveness = 0.7;   // share of the RA offset corrected in one frame
  double decAggressiveness = 1.0;  // of the Dec offset
  double minimumMovePx = 0.15;     // smaller offsets are left alone (seeing, not drift)
  int maximumPulse = 63;           // 63rds of a second, 1..63 (the serial byte's limit)
  double lowestSnr = 6.0;          // a star under this signal-to-noise ratio is lost
  double massFactor = 3.0;         // a mass this many times above or below the mean: lost
};

// Why the fine mode's lost-star rule set a frame's star aside.
enum class FineLoss {
  None,
  NoStar,      // nothing above the background in the tracking window
  LowSnr,      // under FineSettings::lowestSnr
  MassChange,  // a cloud, a hot pixel taken for the star, another star
  AtEdge,      // the star's light reaches the tracking window's edge
};

// The guide log's error code of a loss, and its description. 2 and 3 are the field's
// "low SNR" and "low mass"; above 3 the field's tables disagree, so the other two are ours,
// after the whole-pixel rule's 100.
int fineLossCode(FineLoss loss);
const char* fineLossText(FineLoss loss);

// One frame's fine measurement as the cycle used it, frame pixels (sub-pixel).
struct FineFrame {
  FineMeasurement measurement;  // in the measured image's pixels (the sensor's, or the frame's)
  double x = 0.0;               // the star in the frame; held at the reference when lost
  double y = 0.0;
  double dX = 0.0;  // reference - star, as the whole-pixel offsets are signed
  double dY = 0.0;
  int sensorFactor = 1;  // sensor pixels per frame pixel where measured on a sensor's image
  FineLoss loss = FineLoss::None;
};

// The lost-star rule of the fine mode: a star is lost when there is none, when its
// signal-to-noise ratio is too low, when its mass leaves the band around the mean of the
// last accepted frames, or when its light reaches the window's edge. Only accepted frames
// move the mean, so the star is found again when it comes back as it was.
class FineStarWatch {
 public:
  static constexpr int kMeanFrames = 10;  // the running mean's length

  explicit FineStarWatch(const FineSettings& settings = {}) : settings_(settings) {}
  void setSettings(const FineSettings& settings) { settings_ = settings; }
  // A tracking run starts: no mean yet.
  void reset() { count_ = 0; }
  FineLoss judge(const FineMeasurement& m);
  // The rule without the mass (nothing to compare with before tracking), moving nothing.
  FineLoss looks(const FineMeasurement& m) const;
  // Zero before the first accepted frame.
  double meanMass() const;

 private:
  FineSettings settings_;
  std::array<double, kMeanFrames> masses_{};
  int count_ = 0;  // accepted frames of the run
};

// Offsets in sub-pixels, reference - star (as GuideOffsets), frame pixels.
struct FineOffsets {
  double dX = 0.0;
  double dY = 0.0;
};

// The fine mode's correction: per axis the offset times its aggressiveness, nothing under
// the minimum move, at most the maximum pulse; declination reverses only when two frames
// in a row ask for it, so one frame's noise cannot swing it back and forth through its
// backlash. The correction is the same four bytes as the whole-pixel one (a magnitude
// 0..63 in 63rds of a second at the axis's speed, and the direction bit).
class FineControl {
 public:
  explicit FineControl(const FineSettings& settings = {}) : settings_(settings) {}
  void setSettings(const FineSettings& settings) { settings_ = settings; }
  const FineSettings& settings() const { return settings_; }

  // The speeds a calibration measured, arcseconds per second; while set they replace the
  // drift speeds of the parameters. This is where a calibration's speeds plug in.
  void setCalibratedSpeeds(std::optional<DriftSpeeds> speeds) { calibrated_ = speeds; }
  DriftSpeeds speedsFor(const GuideParams& params) const;

  // A tracking run starts: the declination's last direction is forgotten.
  void reset();
  GuideCorrection correct(const FineOffsets& offsets, const GuideParams& params, bool invertRa,
                          bool invertDec);

 private:
  FineSettings settings_;
  std::optional<DriftSpeeds> calibrated_;
  int decSent_ = -1;    // direction bit of the last declination pulse, -1 none
  int decWanted_ = -1;  // a reversal the last frame asked for and did not get, -1 none
};

}  // namespace astreval
