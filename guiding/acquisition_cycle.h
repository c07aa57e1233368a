// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "camera/frame_source.h"
#include "guiding/calibration.h"
#include "guiding/calibration_event.h"
#include "guiding/calibration_run.h"
#include "guiding/fine_control.h"
#include "guiding/frame_observer.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/param_record.h"
#include "measure/fine_measure.h"
#include "measure/frame_buffer.h"
#include "measure/measure_star.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"

namespace astreval {

struct ProgramState;

// Where the cycle tells the windows that the picture changed, at the moment it changed, so
// that what they draw (and the clock they read) keeps its place in the step. The windows
// draw; they compute and send nothing.
class CycleDisplay {
 public:
  virtual ~CycleDisplay() = default;
  // A frame was measured and, while tracking, guided (correction is then what was sent).
  // darkServed: the frame was also kept as the dark frame.
  virtual void frameMeasured(const StarMeasurement& measurement, const GuideCorrection* correction,
                             bool darkServed) = 0;
  // Tracking starts: the reference is taken right after this.
  virtual void trackingStarting() = 0;
};

// What one step of the cycle did.
struct CycleStep {
  bool ran = false;                            // the camera was present
  std::optional<int> periodMs;                 // the tick period from now on; none: as it was
  std::optional<StarMeasurement> measurement;  // a frame was read and measured
  std::int16_t referenceX = 0;                 // and the reference after it, frame pixels
  std::int16_t referenceY = 0;
  std::optional<GuideCorrection> correction;   // and guided: what was sent
  std::optional<FineFrame> fine;               // in the fine mode, its fine measurement
  bool cameraLost = false;                     // the camera was lost in this step
  bool trackAbandoned = false;                 // a waiting "Track" gave up with it
  bool trackingStarted = false;                // a waiting "Track" started with this frame
  bool framePending = false;                   // the source's frame is still on its way
  std::vector<CalibrationEvent> calibration;   // what a calibration run did in this step
};

// The acquisition cycle on the tick clock: exposure timing, the settings handed to the
// frame source, the frame read (and kept as the dark frame on request), the measurement,
// the reference taken when "Track" waits for a measured star, the correction sent through
// the guider, and the frame observers (the guide log, the recorder). No window: the
// camera view keeps the timer, the mouse and the drawing, and calls it.
class AcquisitionCycle {
 public:
  static constexpr double kFirstExposureMs = 2000.0;

  // state, clock, guider, record and observers outlive the cycle. record is campar.dat's
  // (borrowed from its owner, who loads and saves it): every correction is computed from
  // its parameters and reversals as they are at that frame, and the observers are shown
  // the same.
  AcquisitionCycle(ProgramState& state, TickClock& clock, Guider& guider, const ParamRecord& record,
                   const std::vector<FrameObserver*>& observers);

  void setDisplay(CycleDisplay* display) { display_ = display; }

  // The camera, started once; false (and no step touches it) when there is none.
  bool start(FrameSource* source);
  // The first exposure counts from now.
  void restartExposure();

  // Idles on the clock until the exposure has run out (bounded, should the clock jump).
  void waitForExposure();
  // The exposure has run out: a step may read the frame.
  bool exposureOver();
  CycleStep step();
  // The live frame measured, and while tracking guided, as a step does once it read it.
  CycleStep measureLiveFrame();

  // "Track" pressed.
  enum class TrackPress {
    Stopped,        // tracking was on and is off now
    WaitCancelled,  // pressed again while waiting: no tracking after all
    Waiting,        // tracking starts with the next frame that measures a star here
    Started,        // the reference was taken: tracking is on
  };
  TrackPress toggleTracking();
  // While tracking: the reference moves to (x, y), frame pixels (an imaging program's dither
  // or lock position); the tracking window is the caller's to keep around it.
  void moveReference(std::int16_t x, std::int16_t y);
  // The tracking window moved: the last frame's star is not where it is now.
  void windowMoved() { starSeen_ = StarSeen::WindowMoved; }
  void requestDark() { darkRequested_ = true; }
  void setUseDark(bool on) { useDark_ = on; }
  void setAutoWhiteBalance(bool on) { autoWhiteBalance_ = on; }
  // The fine mode ("Guidage fin"): the star measured to a sub-pixel (on the camera's own
  // image when the source keeps it), the fine lost-star rule and the fine control. Off,
  // the whole-pixel measurement and correction, as they have always been. The whole-pixel
  // measurement runs in both (the histogram, the profiles and the threshold the windows
  // show come from it).
  void setFine(bool on);
  bool fine() const { return fine_; }
  // The lost-star rule's and the control's settings.
  void setFineSettings(const FineSettings& settings);
  const FineSettings& fineSettings() const { return guider_.fineControl().settings(); }
  // The reference of the fine mode, frame pixels (sub-pixel).
  double fineReferenceX() const { return fineReferenceX_; }
  double fineReferenceY() const { return fineReferenceY_; }
  // The program closes: the observers hear that tracking ended.
  void close();

  // A calibration run from the star in the tracking window: each frame after a pulse has
  // run out feeds it, and it hands back the next pulse; the star stays in the tracking
  // window, which does not move. Its events come in the next steps (Started first).
  enum class CalibrationStart {
    Started,
    NoStar,    // the last frame measured no star where the tracking window is now
    Tracking,  // tracking is on: stop it first
    NoCamera,
    Running,  // a run is on already
  };
  CalibrationStart startCalibration(const CalibrationSettings& settings = {});
  // Stops a run; the calibration in use stays.
  void abortCalibration() { run_.reset(); }
  void clearCalibration();
  // The calibration made or loaded, as it was made; the guider uses it adjusted to where
  // the mount points now (declination, pier side).
  const std::optional<Calibration>& calibration() const { return calibration_; }
  void setCalibration(std::optional<Calibration> calibration);
  bool calibrating() const { return run_ != nullptr; }
  // The last frame measured a star where the tracking window is now.
  bool starInWindow() const { return starSeen_ == StarSeen::Star; }
  // Where the mount points now; none: not known (the serial line says nothing).
  void setMountPointing(std::function<MountPointing()> pointing) {
    pointing_ = std::move(pointing);
  }
  // Where the lines of the calibration runs go (standard error unless told otherwise).
  void setReport(ErrorReport report) { report_ = std::move(report); }
  // Called with each calibration made, and with nothing when it is cleared (to keep it on
  // disk).
  void setCalibrationKept(std::function<void(const std::optional<Calibration>&)> kept) {
    kept_ = std::move(kept);
  }

  // The last measurement: the star in the tracking window (window pixels; the calibration
  // may re-centre the window on it), its star pixels and the window's brightest level.
  std::int16_t starX() const { return starX_; }
  std::int16_t starY() const { return starY_; }
  std::int16_t starPixels() const { return starPixels_; }
  std::uint8_t maxLevel() const { return maxLevel_; }
  // The reference taken when tracking started, frame pixels.
  std::int16_t referenceX() const { return referenceX_; }
  std::int16_t referenceY() const { return referenceY_; }

  bool cameraPresent() const { return cameraPresent_; }
  bool tracking() const { return tracking_; }
  bool trackWaiting() const { return trackWaiting_; }
  // The last frame found a star where the tracking window is now.
  bool starMeasuredHere() const { return starSeen_ == StarSeen::Star; }
  bool useDark() const { return useDark_; }
  bool darkRequested() const { return darkRequested_; }
  bool autoWhiteBalance() const { return autoWhiteBalance_; }
  double exposureTime() const { return exposureTime_; }  // milliseconds
  std::uint32_t exposureStart() const { return exposureStart_; }
  FrameSource* source() const { return source_; }

  FrameBuffer& liveFrame() { return liveFrame_; }
  FrameBuffer& darkFrame() { return darkFrame_; }
  const MeasureCounters& counters() const { return counters_; }

 private:
  std::int32_t elapsed();
  // Takes one frame; false when there was none ready (the period is then set in out) or
  // the camera was lost.
  bool readFrame(CycleStep& out, bool& darkServed);
  void cameraLost(CycleStep& out);
  // taken: the frame was just taken from the source, which then hears when its next
  // exposure may begin.
  void measureAndGuide(CycleStep& out, bool darkServed, bool taken);
  void startTracking();
  ShownFrame shownFrame(const GuideCorrection* correction, bool starLost) const;
  void calibrationFrame(CycleStep& out, const StarMeasurement& result);
  void calibrationEnded(CycleStep* out, const CalibrationAdvance& advance);
  void announce(CycleStep* out, const CalibrationEvent& event);
  void sendPulse(const CalibrationPulse& pulse);
  CalibrationRun::Bounds windowBounds() const;
  // The tracking window centred on the star last measured (within the frame).
  void centreWindowOnStar();
  // The calibration adjusted to where the mount points now, into the guider.
  void applyCalibration();
  // The fine measurement of the live frame (or of the source's sensor image), its rule,
  // and the whole-pixel result's position and verdict set from it.
  FineFrame measureFine(StarMeasurement& result);

  ProgramState& state_;
  TickClock& clock_;
  Guider& guider_;
  const ParamRecord& record_;
  const std::vector<FrameObserver*>& observers_;
  CycleDisplay* display_ = nullptr;
  FrameSource* source_ = nullptr;

  bool cameraPresent_ = false;
  bool useDark_ = false;
  bool tracking_ = false;
  bool autoWhiteBalance_ = false;
  bool darkRequested_ = false;
  bool trackWaiting_ = false;

  // What the last measurement says of the tracking window where it is now: the reference
  // may only come from a star measured there.
  enum class StarSeen {
    NoFrame,      // no frame measured yet
    WindowMoved,  // the window moved since the last frame
    NoStar,       // the last frame had too few or too many star pixels for a star
    Star,
  };
  StarSeen starSeen_ = StarSeen::NoFrame;

  FrameBuffer liveFrame_;
  FrameBuffer darkFrame_;
  MeasureCounters counters_;
  // The cycle's own measurement values, kept from frame to frame: the next frame's
  // automatic threshold starts from maxLevel_, the lost-star rule and the corrections from
  // the reference. The windows draw copies of them (ProgramState), made by the camera view.
  std::int16_t starX_ = 0;  // window pixels
  std::int16_t starY_ = 0;
  std::int16_t starPixels_ = 0;
  std::uint8_t maxLevel_ = 0;
  std::int16_t referenceX_ = 0;  // frame pixels
  std::int16_t referenceY_ = 0;

  double exposureTime_ = kFirstExposureMs;  // milliseconds
  std::uint32_t exposureStart_ = 0;         // tick count, milliseconds
  double frameExposureMs_ = 0.0;  // the last frame's own exposure, 0: the panel's (FrameTake)
  bool frameWasDark_ = false;     // the last frame also became the dark frame

  ErrorReport report_;
  std::optional<Calibration> calibration_;
  std::unique_ptr<CalibrationRun> run_;
  std::vector<CalibrationEvent> pendingEvents_;  // for the next step's result
  std::uint32_t pulseSentAt_ = 0;                // tick count, the last pulse's last group
  double pulseMs_ = 0.0;                         // how long that group runs
  bool pulseRunning_ = false;
  std::function<MountPointing()> pointing_;
  std::function<void(const std::optional<Calibration>&)> kept_;
  bool fine_ = false;
  FineMeasure fineMeasure_;
  FineStarWatch fineWatch_;
  std::optional<FineFrame> lastFine_;  // of the last frame measured in the fine mode
  double fineReferenceX_ = 0.0;
  double fineReferenceY_ = 0.0;
  BadPixelMap badPixels_;  // of darkOfMap_, the dark frame it was made from
  FrameBuffer darkOfMap_;
  bool badPixelsMade_ = false;
};

}  // namespace astreval
