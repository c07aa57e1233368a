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
//
// What the fine control is judged by is the telescope's true pointing, and on a 2 s frame
// the atmosphere moves the star some 0.6 px per axis, which no measurement removes: a
// full correction of each frame copies all of that motion into the pointing, a share g of
// it copies g / (2 - g) of its variance. So the offset is corrected by a small share up to
// fullBeyondPx, where the image motion rarely reaches, and in full beyond it (a drift, a
// gust, the declination gears taking up their play); and right ascension learns the
// drive's drift from its offsets and sends it every frame, so that a low share does not
// lag the periodic error. Measured over eight simulated nights per condition (README,
// "Guiding judged by the ground truth"): on an ordinary night the fine RMS went from 0.89
// to 0.84 of the whole pixel's, with 20" of periodic error from 1.15 to 0.77.
//
// Most of what was left was declination's first two minutes: the gears start engaged
// against the way the drift needs, and a share of 0.3 of an offset of a pixel or two takes
// some 60 frames to turn the motor through 20" of play (33 px of pulse at 0.6"/px) while
// the star drifts off. After those minutes declination held 0.34 to 0.48 px on the
// ordinary night, and 0.16 to 0.19 px at 1" seeing. So declination's share grows while its
// offset keeps one sign and its gears may still be in their play: the ordinary night went
// to 0.77 of the whole pixel's, 1" seeing from 0.87 to 0.71 (README's fine table).
struct FineSettings {
  // Shares of the offset corrected in one frame, for the part of it up to fullBeyondPx.
  // 0.4 and 0.3: the best over the clear conditions of the shares and knees tried (0.3 to
  // 0.7, knees at 0.7 and 1 px, with and without a learned drift). 0.7 and 1.0 of the
  // whole offset, before, copied 0.54 and all of the image motion's variance. With
  // declination's share growing (below), lower shares (RA 0.3 to 0.35, Dec 0.15 to 0.25)
  // summed 9.26 to 9.35 over the twelve clear rows' ratios against 9.43, the rows already
  // under 0.75 gaining most; of those, RA 0.35 and Dec 0.2 (9.34) alone left no row worse
  // by more than 0.01 (30"/min +0.008), and moved no row under 0.75: not taken.
  double raAggressiveness = 0.4;
  double decAggressiveness = 0.3;
  double fullBeyondPx = 1.0;    // pixels; the part of an offset beyond this is corrected in full
  // ... but only on the second frame in a row beyond fullBeyondPx on the same side: the
  // first is corrected by the share alone. A gust of wind (1 to 4 s) or a frame of bad
  // seeing is then over before the mount is thrown after it, and a drift or a real
  // displacement is corrected one frame later. Measured over seeds 1-8: wind 0.90 to
  // 0.83 of the whole pixel's, the twelve clear rows' ratios summed 8.99 to 8.91, 30"/min
  // 0.80 to 0.83 (its first frames climb from nothing); seeds 9-16, not used to choose
  // it: 8.82 to 8.60, wind 0.82 to 0.77, 0.5 s exposures 0.76 to 0.71, 4" seeing 0.74 to
  // 0.70, 30"/min 0.79 to 0.82. Half or 0.7 of the part beyond on the first frame: 8.94,
  // 8.92; a threshold of 1.5 px: 8.93 (wind 0.84).
  bool fullOnSecondFrame = true;
  double minimumMovePx = 0.15;  // smaller offsets are left alone (seeing, not drift)
  // Share of each frame's offset added to the axis's learned drift (pixels per frame, sent
  // every frame the star is seen, to a 63rd of a second over the frames). Declination
  // learns nothing by default: while its gears take up their play (20" is 33 px of pulse
  // at 0.6"/px) no pulse moves the star, the learned drift grows, and once they bite it
  // throws the star past the reference and back through the play again.
  //
  // Right ascension's share and learning are for 2 s frames; the control scales them to
  // the frame's length (as 0.5 s below it, as 4 s above): the drift is learned by the second (0.02 of the offset at 0.5 s,
  // 0.16 at 4 s), and the share goes with the square root of the length (0.2 at 0.5 s,
  // 0.57 at 4 s), since a longer frame averages more of the image motion away and
  // carries more drift. Measured over seeds 1-8: 4 s exposures 0.78 to 0.73 of the whole
  // pixel's, 0.5 s exposures 0.79 to 0.74 (seeds 9-16: 0.76 to 0.70 and 0.81 to 0.77);
  // the 2 s rows, at 1.986 s, moved by their nights' chance only (within 0.003). The
  // learning alone by the second: 4 s 0.74, 0.5 s 0.76; the learning by the square root:
  // 0.76 and 0.78; the share in proportion to the length as well: 0.75 and 0.74.
  // Declination's share by the square root too: 0.5 s 0.71, 4 s 0.74 (seeds 9-16: 0.72
  // and 0.72), and 4" seeing 0.74 to 0.76 on seeds 9-16: not taken.
  double raDriftLearning = 0.08;
  double decDriftLearning = 0.0;
  // Declination's share grows by decShareGrowth per second of frames once its offset has
  // kept one sign for more than decGrowthAfterS, up to 1, while its gears may still be
  // turning in their play: while the pulses sent one way since the last reversal add up to
  // less than decGrowthPlayMs (20" at a guide rate of 8.3"/s), or, when the play is known
  // (below), while the control does not know yet where the motor stands in it. Measured
  // over seeds 1-8: 0.025 per second after 10 s the best of those tried (0.025 to 0.1 per
  // second, after 2 to 10 s; a share up to 0.6 or 0.7 only): every clear row as good or
  // better. Without the bound on the pulses one way the share stays grown under a steady
  // drift and copies the image motion (30"/min: 0.94 to 0.99); right ascension, which has
  // no play, lost by it (0.05 a frame: 9.93 to 10.01 over the twelve clear rows' ratios),
  // and a faster learned drift (0.12, 0.16 of the offset) helped the periodic error and
  // 4 s exposures and cost more elsewhere.
  double decShareGrowth = 0.025;
  double decGrowthAfterS = 10.0;
  double decGrowthPlayMs = 2400.0;
  // The first time in a run that declination's share grows, its gears are taken to be
  // turning in their play: each pulse goes decTakeUpPx beyond the share, so the play is
  // taken up sooner, and when the gears bite the star is thrown at most that far past the
  // reference (a frame's extra). Then, for up to decTakeUpHoldFrames frames, it is not
  // pulled back while it stays within decTakeUpHoldPx on the other side: the drift that
  // made the offset brings it back, where a reversal would send the motor back through
  // the whole play. It ends for the run once the star has come past the reference or the
  // pulses one way add up to decGrowthPlayMs. Measured over seeds 1-8 (README's fine
  // table): the declination error of the first minutes is most of what the fine mode still
  // lost to the whole pixel's on the clear rows (without it, from frame 60 on, every clear
  // row but the wind and 0.5 s exposures was under 0.75 of the whole pixel's). With 0.5 px
  // the sum of the twelve clear rows' ratios went from 9.43 to 9.22 (seeds 9-16: 9.33 to
  // 9.10, every row but no drift better or the same), the ordinary night 0.767 to 0.750,
  // 4 s exposures 0.82 to 0.78, a guide rate 30 % slow 0.87 to 0.83; no drift 0.671 to
  // 0.681. 0.7 and 1 px helped some rows more and others less (seeds 9-16: 4" seeing, 0.5 s
  // exposures and wind worse than without); a multiple of the offset (1.5 to 3 times) threw
  // the star far past and was worse on most rows; starting it before the share grows
  // (6 to 10 s of one sign) took seeing for drift; without the hold (9.28) the star came
  // back through the play; holding within 1 px was worse (9.27), within 3 px the same.
  // Not after a calibration: its legs leave the gears driven through their play and its
  // way back, and there the take-up cost the turned calibrated rows 0.01" to 0.02" (one
  // night at 180° 0.54" to 0.62"), so a calibrated control grows its share as before.
  double decTakeUpPx = 0.5;
  int decTakeUpHoldFrames = 20;
  double decTakeUpHoldPx = 2.0;
  // A fast drift climbs out before the share has had time to grow: at 30"/min (1.6 px a
  // frame) the gears take 7 frames to bite and the star goes 12 px off. So in that same
  // first take-up, once the offset of one sign has climbed more than decLeadClimbPx a frame
  // on average over two frames or more (the image motion, 0.6 px a frame, seldom does so
  // much), the pulse goes decLeadFrames frames of that climb beyond the share, or the
  // take-up's half a pixel if that is more; the hold above then leaves the star the gears
  // throw past for the drift to bring back. Measured, seeds 1-8: 30"/min 0.93 to 0.80 of
  // the whole pixel's (seeds 9-16: 0.94 to 0.79), no other row changed on either set of
  // seeds. 2 frames of the climb: 0.85 (0.83); 4: as 3; a climb of 0.5 px a frame took the
  // image motion for it (the ordinary night 0.750 to 0.753); judged on one frame, a climb
  // of 1.5 px did so too (4" seeing 0.748 to 0.789) and one of 2 px came too late (0.87).
  double decLeadFrames = 3.0;
  double decLeadClimbPx = 1.0;
  // The declination gears' play, milliseconds of pulse; 0: not known. Where it is known the
  // control follows where the motor may stand in it from the pulses it sends, and a pulse
  // the other way carries with it the play it is sure to have to take up (as much as the
  // longest pulse and the frame leave room for, the rest with the next frame's), so that it
  // moves the star at once. With this at 0 and useCalibratedPlay, the play a calibration
  // measured. Off by default, as measured over seeds 1-8: set to the sky's true 2.1 s it
  // helps (ordinary night 0.77 to 0.76 of the whole pixel's, 4 s exposures 0.82 to 0.80,
  // wind 0.89 to 0.83; 0.5 s exposures 0.79 to 0.85), set on a mount with less play it
  // throws the star back and forth (no backlash, or 10": Dec 5.8 px). A calibration's play
  // is measured within 5 % on 20" (six calibrated rows of seven better by 0.01" to 0.02",
  // 45° worse by 0.02"), but on a mount without play it reads 8 to 86 ms, and sending that
  // cost 0.41" to 0.49" (0.40" to 0.54" with no drift either), and on 10" 0.41" to 0.43".
  // Sending less than the whole play (0.8, 0.9 of it) was worse on every calibrated row.
  // A play found from the offsets themselves (a model per play length, the one matching
  // the offsets best believed) came out 5 to 15 % long (the guide rate is not the one
  // assumed) or jumped between lengths, and each overshoot threw the star back through
  // the play (ordinary night, seeds 1-4: Dec 0.67 to 0.73-0.81 px; 10" of play: to 2.8 px).
  double decPlayMs = 0.0;
  bool useCalibratedPlay = false;
  int maximumPulse = 63;    // 63rds of a second, 1..63 (the serial byte's limit)
  double lowestSnr = 6.0;   // a star under this signal-to-noise ratio is lost
  double massFactor = 3.0;  // a mass this many times above or below the mean: lost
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
  bool held = false;  // the star was lost and the position held: nothing sent, nothing learned
};

// The fine mode's correction, per axis: the offset times its aggressiveness up to
// fullBeyondPx and the rest of it in full, nothing under the minimum move, plus the
// axis's learned drift; at most the maximum pulse. Declination reverses only when two
// frames in a row ask for it, so one frame's noise cannot swing it back and forth through
// its backlash. The correction is the same four bytes as the whole-pixel one (a magnitude
// 0..63 in 63rds of a second at the axis's speed, and the direction bit). The learned
// drift is per frame: a new exposure time is learned again within some tens of frames.
class FineControl {
 public:
  explicit FineControl(const FineSettings& settings = {}) : settings_(settings) {}
  void setSettings(const FineSettings& settings) { settings_ = settings; }
  const FineSettings& settings() const { return settings_; }

  // The speeds a calibration measured, arcseconds per second; while set they replace the
  // drift speeds of the parameters. This is where a calibration's speeds plug in.
  void setCalibratedSpeeds(std::optional<DriftSpeeds> speeds) { calibrated_ = speeds; }
  // The declination play a calibration measured, milliseconds of pulse (0: none measured).
  void setCalibratedPlayMs(double ms) { calibratedPlayMs_ = ms; }
  // How long a frame lasts, milliseconds: a pulse runs until the next frame's replaces it,
  // so no more of the play is taken up in one frame than the frame lasts, and the share's
  // growth goes by seconds. 0: not known (pulses up to the longest; a frame counts a
  // second).
  void setFramePeriodMs(double ms) { framePeriodMs_ = ms; }
  double framePeriodMs() const { return framePeriodMs_; }
  // Where the motor stands in the declination's play, 63rds of a second from the end that
  // pulses of negative sign (as the offsets) press it against; nothing while no play is
  // known or the pulses have not yet pressed it against either end.
  std::optional<double> decPlayPosition() const;
  // 63rds of a second of pulse; 0 when none is known.
  double decPlay() const;
  DriftSpeeds speedsFor(const GuideParams& params) const;

  // A tracking run starts: the learned drifts, the declination's last direction and where
  // its motor stands in its play are forgotten.
  void reset();
  // The drift learned so far, pixels per frame, signed as the offsets.
  double raDrift() const { return ra_.drift; }
  double decDrift() const { return dec_.drift; }
  GuideCorrection correct(const FineOffsets& offsets, const GuideParams& params, bool invertRa,
                          bool invertDec);

 private:
  FineSettings settings_;
  std::optional<DriftSpeeds> calibrated_;
  struct Axis {
    double drift = 0.0;  // the learned drift, pixels per frame, signed as the offsets
    double carry = 0.0;  // 63rds of a second of drift due and not sent yet (rounding)
    double last = 0.0;   // the last offset seen, pixels
    int run = 0;         // frames running whose offsets kept one sign, signed as they
  };
  // growth: added to the share per frame of the run beyond growAfter frames; aheadPx:
  // pixels sent beyond the share (not beyond the minimum move's rule).
  AxisCorrection axis(Axis& state, double offset, double aggressiveness, double growth,
                      int growAfter, double learning, double scale, bool usable, bool invert,
                      int maximumPulse, double aheadPx = 0.0);
  double frameSeconds() const;
  void playSent(double sent);  // 63rds of a second, signed as the offsets

  Axis ra_, dec_;
  double calibratedPlayMs_ = 0.0;
  double framePeriodMs_ = 0.0;
  double decOneWay_ = 0.0;  // 63rds sent one way since the last reversal, signed as the offsets
  // Where the motor may stand in the declination's play, 63rds of a second from the end
  // that pulses of negative sign press it against; both negative before the first pulse.
  double playLow_ = -1.0;
  double playHigh_ = -1.0;
  int decSent_ = -1;    // direction bit of the last declination pulse, -1 none
  int decWanted_ = -1;  // a reversal the last frame asked for and did not get, -1 none
  // The run's first take-up of the declination play: the offset's sign it pushed against
  // (0: not yet), the frames the star may still be left on the other side, and whether it
  // is over for the run.
  int takeUpSign_ = 0;
  int holdLeft_ = 0;
  bool takenUp_ = false;
  double runStart_ = 0.0;  // the declination offset when its sign's run began, pixels
};

}  // namespace astreval
