// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guiding/frame_observer.h"
#include "guiding/guide_params.h"
#include "platform/error_report.h"

namespace astreval {

class QueuedWriter;

// Where a guide log goes, and when its file is made.
struct GuideLogPlace {
  std::string path;
  // The program's own name (defaultFileName): an existing file of that name is never
  // taken over; the first free name with a suffix is (..._203456_2.txt), so two programs
  // started in the same second each write their own.
  bool defaultName = false;
  // Made at the first tracking run, its folder too, so that a run that never tracks
  // leaves no log behind; otherwise at once.
  bool atFirstRun = false;
};

// The RMS of one tracking run's offsets, on the mount's axes.
struct GuideRms {
  int frames = 0;           // guided frames counted (frames with a lost star are not)
  double raPx = 0.0;        // root mean square of RARawDistance, pixels
  double decPx = 0.0;       // of DECRawDistance
  double totalPx = 0.0;     // sqrt(ra^2 + dec^2)
  double pixelScale = 0.0;  // arcseconds per pixel, the run's "Pixel scale"
};

// The guide log, in the text format of the field's guide-log tools ("Log version 2.5"): a
// first line naming the program, then per tracking run a block with its settings, a
// column line and one comma-separated row per guided frame; "INFO: " lines for events.
//
// How our quantities fill the columns:
//   dx, dy            the star's offset from the lock position in frame pixels, star minus
//                     lock (positive to the right and downwards): the negated offsets of
//                     the guide window, which are lock minus star.
//   RA/DECRawDistance the offset as the correction sees it, the direction reversal applied,
//                     signed as the field pairs it with the pulse: a positive RA distance
//                     goes with W (direction bit 1), a positive Dec distance with S (bit 0).
//   RA/DECGuideDistance what the correction moves at the axis's drift speed, in pixels,
//                     with the sign of the raw distance: magnitude / 63 s x speed / scale.
//   RA/DECDuration    magnitude x 1000 / 63, rounded to whole ms; empty, with the
//                     directions and 0 guide distances, while the mount takes no pulses
//                     (setMountReady).
//   RA/DECDirection   the direction bit as the mount's command: W or E for bit 1 or 0 in
//                     RA, N or S in Dec; empty when the magnitude is 0 (no motion).
//   XStep, YStep      empty: there is no adaptive optics.
//   StarMass          the levels above the threshold, summed over the tracking window; in the
//                     fine mode the fine measurement's mass (signal above the background).
//   SNR               empty: the whole-pixel measurement keeps no background noise to divide
//                     by; in the fine mode the fine measurement's signal-to-noise ratio.
//   In the fine mode dx, dy and the raw distances carry the sub-pixel offsets (the RMS too),
//   and a DROP row gives the fine lost-star rule's code (2 low SNR, 3 no star, 101 the
//   mass changed, 102 at the window's edge) and description.
//   ErrorCode         0; a frame whose star the lost-star rule set aside is a "DROP" row
//                     with empty distances, a code and a quoted description, so log
//                     readers leave it out of their statistics as our RMS does. Fewer star
//                     pixels than the rule's lower limit is the field's "star lost - low
//                     mass", 3; more than its upper limit has no code there (the field's
//                     tables disagree above 3), so it takes one of ours, 100.
// The lines are written by a writer thread of the log (QueuedWriter): the guiding thread
// only queues them, so a slow disk never holds up a correction. The file is opened without
// following a link and only when it is a regular file, and it is locked (flock) while the
// program writes it: a second program given the same log says so and runs without one.
class GuideLog final : public FrameObserver {
 public:
  static constexpr int kTooFewStarPixelsCode = 3;     // the field's "star lost - low mass"
  static constexpr int kTooManyStarPixelsCode = 100;  // ours, above the field's codes

  // Creates (or empties) the file at path and writes its first line. When the file cannot
  // be written, says so in one line on errors and stays closed: guiding goes on unlogged.
  // errors (normally standard error) also gets the RMS line of every tracking run; lines
  // that the writer thread reports reach it from that thread.
  GuideLog(const std::string& path, const std::string& program, const std::string& version,
           ErrorReport errors);
  GuideLog(const GuideLogPlace& place, const std::string& program, const std::string& version,
           ErrorReport errors);
  ~GuideLog() override;
  GuideLog(const GuideLog&) = delete;
  GuideLog& operator=(const GuideLog&) = delete;

  // "astreval_GuideLog_2026-12-23_203456.txt" for a start at that local time.
  static std::string defaultFileName(const std::string& program, std::time_t start);
  // The folder of the logs of a menu start: $XDG_STATE_HOME/astreval when that is an
  // absolute path (the XDG rules ignore a relative one), else ~/.local/state/astreval.
  static std::string userLogFolder();

  bool isOpen() const { return writer_ != nullptr; }
  // Open, or to be opened at the first tracking run.
  bool active() const { return isOpen() || (place_.atFirstRun && !opened_); }
  // Returns once every line so far is in the file (or the file failed).
  void flush();
  const std::string& path() const { return path_; }
  // How the "Mount = " line names the output; empty: the serial line of the parameters.
  void setMountName(std::string name) { mountName_ = std::move(name); }
  // Whether guide pulses really go out now (an INDI mount that is connected); unset, they
  // always do. A run that starts while they do not says "not connected, guiding disabled"
  // in its header, and its rows then carry no durations nor directions, with an INFO line
  // each time the pulses stop and start going out again.
  void setMountReady(std::function<bool()> ready) { mountReady_ = std::move(ready); }
  // Whether the guider sends its corrections now (off while paused or with the guide
  // output disabled through the event server); unset, it always does. The rows are marked
  // as for a mount that takes no pulses, the header says "guiding disabled" and INFO lines
  // mark each change.
  void setGuiderSending(std::function<bool()> sending) { guiderSending_ = std::move(sending); }
  // An "INFO: " line about an event (the camera away and back).
  void info(const std::string& text) { infoLine(text); }
  // The last finished run's RMS; nothing before the first run ends.
  const std::optional<GuideRms>& lastRms() const { return lastRms_; }

  void trackingStarted(const ShownFrame& last) override;
  void frameShown(const ShownFrame& frame) override;
  void trackingStopped(std::uint32_t tick) override;
  void cameraLost(std::uint32_t tick) override;
  // A calibration run as the field's logs carry it: "Calibration Begins at", one row per
  // step (direction, step, dx, dy, x, y, distance), then what was measured and
  // "Calibration complete", or why it failed.
  void calibrationEvent(const CalibrationEvent& event, std::uint32_t tick) override;

  // The RMS line as it goes to errors, without its newline.
  static std::string rmsLine(const std::string& program, const GuideRms& rms);

 private:
  struct Settings {
    GuideParams params;
    double exposureMs = 0.0;
    bool invertRa = false;
    bool invertDec = false;
    bool operator==(const Settings&) const = default;
  };

  bool open();
  void writeLine(const std::string& line);
  void infoLine(const std::string& text);
  std::string mountText(const GuideParams& params) const;

  GuideLogPlace place_;
  std::string path_;
  std::string program_;
  std::string version_;
  ErrorReport errors_;
  bool opened_ = false;  // the opening was tried
  std::unique_ptr<QueuedWriter> writer_;
  bool dropSaid_ = false;
  std::string mountName_;
  std::function<bool()> mountReady_;
  std::function<bool()> guiderSending_;
  bool pulsesHeld_ = false;  // the last row's pulses were not sent: the mount took none
  bool outputHeld_ = false;  // or the guider sent none

  bool inBlock_ = false;
  std::uint32_t blockStartTick_ = 0;
  int frameNumber_ = 0;
  double sumRa2_ = 0.0;  // px^2, guided frames of the block
  double sumDec2_ = 0.0;
  int counted_ = 0;
  double blockScale_ = 0.0;  // arcsec per px
  Settings settings_;
  bool starWasLost_ = false;
  std::optional<GuideRms> lastRms_;
};

}  // namespace astreval
