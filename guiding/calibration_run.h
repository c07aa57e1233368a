// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "guiding/calibration.h"

namespace astreval {

struct CalibrationSettings {
  int stepSixtyThirds = 21;      // one step's pulse, 63rds of a second (a third of a second)
  double distance = 25.0;        // pixels each axis's leg moves the star before it turns back
  int maxSteps = 20;             // steps of a leg after which it turns back however far it got
  int maxBacklashSteps = 20;     // North pulses that may go into the declination's play
  double backlashMove = 3.0;     // pixels: the star moved, the gears' play is taken up
  double maxSquareError = 10.0;  // degrees: axes farther from square fail the calibration
  double edgeMargin = 4.0;       // pixels from the measured area's edge: the star leaves it
  // Frames in a row without the star after which the run gives up. One frame's cloud,
  // seeing or a star thrown against the fine mode's rule is ridden over: the run holds and
  // takes the next frame, as the field's guiders do.
  int maxLostFrames = 3;
};

// One step of the run as the guide log shows it: the star after the step's pulse, and how
// far it stands from where the leg began.
struct CalibrationRow {
  GuideDirection direction = GuideDirection::West;
  bool clearing = false;  // a North pulse that went into the declination's play
  int step = 0;           // 1 for the first pulse of the leg
  double dx = 0.0;        // pixels from the leg's start
  double dy = 0.0;
  double x = 0.0;  // frame pixels
  double y = 0.0;
  double distance = 0.0;
};

enum class CalibrationFailure {
  None,
  StarLost,     // no star measured where it was expected
  NoMotionRa,   // West pulses did not move the star far enough
  NoMotionDec,  // North pulses did not (or the play was never taken up)
  NotSquare,    // the two axes are far from square
  LeftFrame,    // the star came to the edge of what is measured
};
// Why, as said on standard error (English) and in the window's box (French).
std::string failureLine(CalibrationFailure failure);
std::string failureText(CalibrationFailure failure);

// What the run wants next after a position.
struct CalibrationAdvance {
  // Wait: nothing to send; feed the next frame's star (a frame without it was ridden over).
  enum class Kind { Pulse, Wait, Complete, Failed };
  Kind kind = Kind::Pulse;
  CalibrationPulse pulse;             // Pulse: send it, then feed the star as it stands after
  std::optional<CalibrationRow> row;  // the step this position ended, if it ended one
};

// A calibration run with no window and no device: fed the star's position after each
// step, it hands back the next pulse, and at the end the calibration or why there is none.
// The order, as the field's guiders run it: North pulses until the star moves (the
// declination's play taken up), West steps until the star is `distance` away (or
// `maxSteps`), as many East steps back, then North and South the same way (South on until
// the star begins to come back, so that the declination's play is seen whichever way the
// gears were engaged). Both axes' speeds and directions come from one least-squares fit
// of all four legs (the ways back from where the star moves again) with the sky's own
// drift per step as a third unknown, so that the drift during the run is taken out.
class CalibrationRun {
 public:
  struct Point {
    double x = 0.0;  // frame pixels
    double y = 0.0;
  };
  struct Bounds {  // where a star can be measured, frame pixels, right and bottom excluded
    double left = 0.0;
    double top = 0.0;
    double right = 320.0;
    double bottom = 240.0;
  };

  CalibrationRun();
  explicit CalibrationRun(const CalibrationSettings& settings);
  CalibrationRun(const CalibrationSettings& settings, Bounds bounds);

  // The star as it stands now (first: where the run starts), or nothing when it is gone
  // (the run fails at once).
  CalibrationAdvance feed(std::optional<Point> star);
  // A frame without the star: the run waits for the next one, and fails only after
  // maxLostFrames of them in a row (LeftFrame when the last was lost at the window's edge,
  // StarLost otherwise).
  CalibrationAdvance missed(bool atEdge = false);
  void setBounds(Bounds bounds) { bounds_ = bounds; }

  bool finished() const { return phase_ == Phase::Done; }
  const std::optional<Calibration>& result() const { return result_; }
  CalibrationFailure failure() const { return failure_; }
  const std::vector<CalibrationRow>& rows() const { return rows_; }
  const CalibrationSettings& settings() const { return settings_; }

 private:
  enum class Phase { Start, Backlash, West, East, North, South, Done };
  CalibrationAdvance pulse(GuideDirection direction, std::optional<CalibrationRow> row);
  CalibrationAdvance fail(CalibrationFailure why, std::optional<CalibrationRow> row = {});
  CalibrationRow rowFor(GuideDirection direction, int step, Point at, Point from) const;
  CalibrationAdvance complete(const CalibrationRow& row);
  bool inside(Point p) const;
  // Pixels per step along the leg, by least squares over its positions.
  static Point slope(const std::vector<Point>& leg);
  // Both axes' pixels per second of pulse from all four legs (south: the way South past
  // the play), into west_ and north_.
  void fitAxes(const std::vector<Point>& south);

  CalibrationSettings settings_;
  Bounds bounds_;
  Phase phase_ = Phase::Start;
  int step_ = 0;          // pulses of the phase so far
  int outwardSteps_ = 0;  // of the leg being walked back
  Point legStart_;
  std::vector<Point> leg_;   // the outward leg's positions, its start first
  std::vector<Point> back_;  // the way back's positions from where the star moved again
  std::vector<Point> westLeg_, northLeg_;  // the outward legs, once walked
  std::vector<Point> eastBack_;            // the way East past any play
  Point west_;                             // pixels per second of West pulse
  Point north_;                            // and of North pulse
  Point turn_;                             // where the outward leg ended
  int backMoved_ = 0;                      // frames running on which the star stood moved back
  int reversalSteps_ = 0;                  // South pulses of the way back
  double reversalReturned_ = 0.0;          // pixels the star came back along North by then
  int lostInRow_ = 0;                      // frames running without the star
  int backlashSteps_ = 0;
  double backlashMoved_ = 0.0;  // pixels the star had moved when the play was taken up
  int backlashConfirmed_ = 0;   // frames running on which the star stood moved
  std::vector<CalibrationRow> rows_;
  std::optional<Calibration> result_;
  CalibrationFailure failure_ = CalibrationFailure::None;
};

}  // namespace astreval
