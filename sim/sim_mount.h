#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tick_clock.h"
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
struct MountSettings {
  double guideSpeed = 10.0;        // arcsec per second at the guide rate, both axes
  double resolution = 0.6067;      // arcsec per pixel of the camera
  double driftRa = 0.0;            // arcsec per minute, star toward larger columns
  double driftDec = 0.0;           // arcsec per minute, star toward larger rows
  double periodicAmplitude = 0.0;  // arcsec, periodic error of the right-ascension drive
  double periodicPeriod = 480.0;   // seconds, one turn of the worm
  bool reversedRa = false;         // the X direction wired the other way round
  bool reversedDec = false;        // the Y direction wired the other way round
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

  std::uint64_t corrections() const { return corrections_; }  // bytes taken as corrections
  std::uint64_t ignored() const { return ignored_; }          // bytes that were not
  const MountSettings& settings() const { return settings_; }

 private:
  SimMount(const MountSettings& settings, TickClock& clock);

  // One axis of the guide motor: the distance covered by finished motions, and the motion
  // running now.
  struct Axis {
    double settled = 0.0;   // pixels
    double runStart = 0.0;  // milliseconds since the mount started
    double runEnd = 0.0;
    double direction = 0.0;  // +1, -1, or 0 while nothing ever ran
    double at(double now, double pixelsPerMs) const;
  };
  enum class Slot { RaCommand, RaEnd, DecCommand, DecEnd };

  double now();  // milliseconds since the mount started, from the clock
  void receive(std::uint8_t byte, double now);
  bool fits(std::uint8_t byte, Slot slot) const;
  void command(Axis& axis, std::uint8_t byte, bool reversed, double now);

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
};

}  // namespace astreval
