// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "camera/frame_source.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "measure/frame_buffer.h"
#include "measure/measure_star.h"
#include "platform/tick_clock.h"
#include "record/frame_observer.h"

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
  std::optional<GuideCorrection> correction;   // and guided: what was sent
  bool cameraLost = false;                     // the camera was lost in this step
  bool trackAbandoned = false;                 // a waiting "Track" gave up with it
  bool trackingStarted = false;                // a waiting "Track" started with this frame
  bool framePending = false;                   // the source's frame is still on its way
};

// The acquisition cycle on the tick clock: exposure timing, the settings handed to the
// frame source, the frame read (and kept as the dark frame on request), the measurement,
// the reference taken when "Track" waits for a measured star, the correction sent through
// the guider, and the frame observers (the guide log, the recorder). No window: the
// camera view keeps the timer, the mouse and the drawing, and calls it.
class AcquisitionCycle {
 public:
  static constexpr double kFirstExposureMs = 2000.0;

  // state, clock, guider, params and observers outlive the cycle. params are the guiding
  // parameters (borrowed from their owner, who loads and saves them): every correction is
  // computed from them, and the observers are shown them.
  AcquisitionCycle(ProgramState& state, TickClock& clock, Guider& guider, const GuideParams& params,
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
  // The tracking window moved: the last frame's star is not where it is now.
  void windowMoved() { starSeen_ = StarSeen::WindowMoved; }
  void requestDark() { darkRequested_ = true; }
  void setUseDark(bool on) { useDark_ = on; }
  void setAutoWhiteBalance(bool on) { autoWhiteBalance_ = on; }
  // The program closes: the observers hear that tracking ended.
  void close();

  bool cameraPresent() const { return cameraPresent_; }
  bool tracking() const { return tracking_; }
  bool trackWaiting() const { return trackWaiting_; }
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
  void measureAndGuide(CycleStep& out, bool darkServed);
  void startTracking();
  ShownFrame shownFrame(const GuideCorrection* correction, bool starLost) const;

  ProgramState& state_;
  TickClock& clock_;
  Guider& guider_;
  const GuideParams& params_;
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

  double exposureTime_ = kFirstExposureMs;  // milliseconds
  std::uint32_t exposureStart_ = 0;         // tick count, milliseconds
  double frameExposureMs_ = 0.0;  // the last frame's own exposure, 0: the panel's (FrameTake)
  bool frameWasDark_ = false;     // the last frame also became the dark frame
};

}  // namespace astreval
