// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measure/frame_buffer.h"

namespace astreval {

// A position in the frame, pixels.
struct FramePoint {
  int x = 0;
  int y = 0;
};

// What an imaging program may ask of the guider through the event server, on the program's
// side: the camera view (or a class beside it) does each as the user's own button or click
// would, so the windows show it. Called on the window's thread, between two steps.
class GuiderControl {
 public:
  virtual ~GuiderControl() = default;

  virtual bool cameraPresent() const = 0;
  virtual bool mountConnected() const = 0;
  virtual std::string cameraName() const = 0;
  virtual std::string mountName() const = 0;

  virtual bool tracking() const = 0;
  virtual bool trackWaiting() const = 0;
  // "Track" pressed while tracking is off (it may wait for a star); pressed while on.
  virtual void startTracking() = 0;
  virtual void stopTracking() = 0;

  // The reference, frame pixels; meaningful while tracking.
  virtual FramePoint lockPosition() const = 0;
  // While tracking: the reference moves there and the tracking window follows it, keeping
  // it 4..96 pixels inside, as a click keeps it.
  virtual void moveLockPosition(FramePoint to) = 0;
  // The tracking window centred there, as a click at that place does.
  virtual void centreWindowOn(FramePoint at) = 0;
  // The star of the last frame, frame pixels, when that frame found one where the window
  // is now.
  virtual std::optional<FramePoint> starPosition() const = 0;

  virtual int exposureCode() const = 0;
  // Sets the panel's exposure code and shows it.
  virtual void setExposureCode(int code) = 0;

  // Whether corrections reach the mount: off, frames are still measured and guided but
  // nothing is sent.
  virtual void setMountSending(bool on) = 0;
  // Arcseconds per pixel from the guiding parameters; 0 when they give none.
  virtual double pixelScale() const = 0;
  virtual const FrameBuffer& liveFrame() const = 0;
  // The settings folder's name: the one profile.
  virtual std::string profileName() const = 0;
  // The calibration: whether one is in use, a run ("Calibrer" as the menu starts it, from
  // the star in the tracking window) and its clearing ("Effacer la calibration"). The run's
  // steps reach the monitor as the cycle's calibration events.
  enum class CalibrationStart { Started, NoStar, Tracking, NoCamera, Running };
  virtual bool calibrated() const = 0;
  virtual bool calibrating() const = 0;
  virtual CalibrationStart startCalibration() = 0;
  // Stops a run; the calibration in use stays.
  virtual void abortCalibration() = 0;
  virtual void clearCalibration() = 0;
  // The program closes as the user would close it, once the current event is handled.
  virtual void shutdown() = 0;
};

}  // namespace astreval
