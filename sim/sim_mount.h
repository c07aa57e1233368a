// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/tick_clock.h"
#include "sim/sim_random.h"
#include "sim/sky.h"

namespace astreval {

// The telescope mount at the far end of the serial line. It owns a pseudo-terminal pair:
// the guider opens slavePath() as its COM port, the mount reads the master.
//
// A correction byte: bit 0 the direction, bit 1 the axis (0 right ascension = columns,
// 1 declination = rows), bits 2..7 the magnitude n, the motion's length in 63rds of a
// second at the guide speed. Direction 1 moves the star toward larger columns (X) or rows
// (Y). A byte of magnitude n > 0 replaces the motion still running on its axis; a byte of
// magnitude 0 starts and stops nothing.
//
// The guider sends a group of four bytes per frame: the X correction, its end mark (X,
// magnitude 0, the opposite direction), the Y correction, its end mark. A byte that does
// not fit its place in that group, such as "*" (0x2A) or "+" (0x2B) arriving between
// groups, is not a correction: it is counted and ignored.
//
// The mechanics, each off in these settings' defaults (an ideal mount) and set to an
// ordinary mount's figures by the command line's:
// - A motion starts responseMs after its byte arrives (the controller's reaction).
// - It runs at the guide speed times (1 + guideRateError): the rate the guider's
//   parameters assume is not always the one the mount keeps.
// - The declination gears have play: on each reversal the motor turns through
//   backlashDec arcseconds before the telescope follows. The right-ascension drive always
//   turns forward (a guide pulse only speeds it up or slows it down), so it has none. At
//   the start the declination gears are engaged for motion toward larger rows.
// - Gusts of wind push the telescope aside and let it go: on average every windInterval
//   seconds, 1 to 4 s long, up to windGust arcseconds in a random direction.
struct MountSettings {
  double guideSpeed = 10.0;        // arcsec per second at the guide rate, both axes
  double resolution = 0.6067;      // arcsec per pixel of the camera
  double driftRa = 0.0;            // arcsec per minute, star toward larger columns
  double driftDec = 0.0;           // arcsec per minute, star toward larger rows
  double periodicAmplitude = 0.0;  // arcsec, periodic error of the right-ascension drive
  double periodicPeriod = 480.0;   // seconds, one turn of the worm
  bool reversedRa = false;         // the X direction wired the other way round
  bool reversedDec = false;        // the Y direction wired the other way round
  double guideRateError = 0.0;     // the true guide rate's error, a fraction (-0.05: 5 % slow)
  double backlashDec = 0.0;        // arcsec of motion lost on each declination reversal
  double responseMs = 0.0;         // from a byte's arrival to the start of its motion
  double windGust = 0.0;           // arcsec, the strongest gust's push; 0: no wind
  double windInterval = 30.0;      // seconds between gusts, on average
  std::uint64_t seed = 1;          // the gusts
  // The periodic error's 2nd, 3rd and 4th harmonics, shares of its amplitude (phases
  // fixed: the same worm every night).
  std::array<double, 3> periodicHarmonics = {0.0, 0.0, 0.0};
};

class SimMount {
 public:
  // Nothing, with the reason in error, when no pseudo-terminal can be had.
  static std::unique_ptr<SimMount> open(const MountSettings& settings, TickClock& clock,
                                        std::string* error);
  ~SimMount();
  SimMount(const SimMount&) = delete;
  SimMount& operator=(const SimMount&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }  // readable when bytes wait (QSocketNotifier)

  // Takes every byte waiting on the line now; they act from this moment of the clock.
  // Returns how many were read.
  int poll();
  // The star's shift in pixels now, from the drive's errors and the corrections received.
  Sky::Point offset();
  // The same at another moment, milliseconds since the mount started: the past (some ten
  // minutes of it, the longest exposure) as it went, the future as the motions received so
  // far make it.
  Sky::Point offsetAt(double ms);
  double elapsedMs() { return now(); }  // milliseconds since the mount started

  std::uint64_t corrections() const { return corrections_; }  // bytes taken as corrections
  std::uint64_t ignored() const { return ignored_; }          // bytes that were not
  const MountSettings& settings() const { return settings_; }

 private:
  SimMount(const MountSettings& settings, TickClock& clock);

  // One axis of the guide motor: its motions, each replacing the one before, and where
  // the motor and the telescope stood when each began. Positions in pixels.
  struct Run {
    double start = 0.0;  // milliseconds since the mount started
    double end = 0.0;
    double direction = 0.0;  // +1, -1
    double motor = 0.0;      // the motor's position at the start
    double output = 0.0;     // the telescope's
    double lost = 0.0;       // the motor's travel taken up by the gears' play first
  };
  struct Axis {
    double backlash = 0.0;  // pixels of play
    std::deque<Run> runs;
    Run rest;  // before any motion
    // The motor's and the telescope's positions at time ms.
    void at(double ms, double pixelsPerMs, double& motor, double& output) const;
  };
  struct Gust {
    double start, end;  // ms
    Sky::Point push;    // pixels at its strongest
  };
  enum class Slot { RaCommand, RaEnd, DecCommand, DecEnd };

  double now();  // milliseconds since the mount started, from the clock
  void receive(std::uint8_t byte, double now);
  bool fits(std::uint8_t byte, Slot slot) const;
  void command(Axis& axis, std::uint8_t byte, bool reversed, double now);
  Sky::Point windAt(double ms);
  double pixelsPerMs() const;  // the true guide rate

  MountSettings settings_;
  TickClock& clock_;
  std::uint32_t lastTick_;
  double elapsedMs_ = 0.0;
  int master_ = -1;
  int slaveHold_ = -1;  // keeps the line up while the guider closes and reopens it
  std::string slavePath_;
  Axis ra_;
  Axis dec_;
  Slot slot_ = Slot::RaCommand;
  int lastDirection_ = 0;  // of the correction whose end mark is awaited
  std::uint64_t corrections_ = 0;
  std::uint64_t ignored_ = 0;
  sim::SplitMix64 windRng_;
  std::deque<Gust> gusts_;
  double nextGustMs_;
};

}  // namespace astreval
