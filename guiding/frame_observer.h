// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "guiding/calibration_event.h"
#include "guiding/fine_control.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "measure/frame_buffer.h"
#include "state/camera_settings.h"

namespace astreval {

// One frame as the acquisition cycle measured and guided it. Everything is borrowed for
// the length of the call.
struct ShownFrame {
  const FrameBuffer& frame;  // as measured: after the dark subtraction when it was on
  std::uint32_t tick;        // ms, the cycle's clock, when the frame was shown
  double exposureMs;         // the exposure time of the panel's value
  const CameraSettings& camera;
  const GuideParams& params;
  std::int16_t windowLeft;  // tracking window origin, frame pixels
  std::int16_t windowTop;
  std::int16_t starX;  // window pixels, after the lost-star rule
  std::int16_t starY;
  std::int16_t referenceX;  // frame pixels; meaningful while tracking
  std::int16_t referenceY;
  std::int16_t starPixels;                        // window pixels at or above the threshold
  std::uint8_t threshold;                         // the level those pixels reached
  std::uint8_t maxLevel;                          // brightest window pixel
  const std::array<std::int16_t, 64>& histogram;  // the window's pixels per level
  bool invertRa;                                  // the direction reversals of the parameters
  bool invertDec;
  bool darkSubtracted;
  bool tracking;
  bool starLost;                      // tracking, and the lost-star rule held the position
  const GuideCorrection* correction;  // what was sent while tracking; null otherwise
  bool darkFrame = false;             // the frame was also taken as the dark frame ("Acq Noir")
  const FineFrame* fine = nullptr;    // the fine measurement, in the fine mode
  // The calibration the guider corrects through, at this frame's declination and pier
  // side; null without one.
  const Calibration* calibration = nullptr;
};

// What the acquisition cycle tells whoever keeps a record of the night (the guide log,
// the frame recorder). They sit beside the guide update: they see what it computed and
// sent, and change nothing of it. Called on the window's thread.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  // "Track" switched tracking on; the reference was just taken.
  virtual void trackingStarted(const ShownFrame& last) = 0;
  virtual void frameShown(const ShownFrame& frame) = 0;
  // tick: ms, the cycle's clock. Also called when the program closes while tracking.
  virtual void trackingStopped(std::uint32_t tick) = 0;
  virtual void cameraLost(std::uint32_t tick) = 0;
  // A calibration run started, stepped, completed or failed. Observers that keep no record
  // of it need not listen.
  virtual void calibrationEvent(const CalibrationEvent& event, std::uint32_t tick) {
    (void)event;
    (void)tick;
  }
};

}  // namespace astreval
