// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <functional>
#include <string>

#include "events/guider_control.h"
#include "guiding/mount_output.h"

namespace astreval {

class CameraView;
struct ProgramState;

// The event server's requests done on the real cycle through the camera view, as its own
// buttons and clicks do them: "Track" switches, the reference and the tracking window
// move, the panel shows a new exposure.
class CameraViewControl : public GuiderControl {
 public:
  struct Names {
    std::string camera;
    std::string mount;
    std::string profile;
  };
  // state outlives this; the view may go first. showExposure redraws the panel after the exposure
  // code changed; close ends the program as the user's close does (queued here, so that the answer
  // to the request goes first).
  CameraViewControl(CameraView& view, ProgramState& state, Names names,
                    std::function<void()> showExposure, std::function<void()> close);
  ~CameraViewControl() override;

  bool cameraPresent() const override;
  bool mountConnected() const override;
  std::string cameraName() const override { return names_.camera; }
  std::string mountName() const override { return names_.mount; }
  bool tracking() const override;
  bool trackWaiting() const override;
  void startTracking() override;
  void stopTracking() override;
  FramePoint lockPosition() const override;
  void moveLockPosition(FramePoint to) override;
  void centreWindowOn(FramePoint at) override;
  std::optional<FramePoint> starPosition() const override;
  int exposureCode() const override;
  void setExposureCode(int code) override;
  void setMountSending(bool on) override;
  double pixelScale() const override;
  const FrameBuffer& liveFrame() const override;
  std::string profileName() const override { return names_.profile; }
  bool calibrated() const override;
  bool calibrating() const override;
  CalibrationStart startCalibration() override;
  void abortCalibration() override;
  void clearCalibration() override;
  void shutdown() override;

 private:
  QPointer<CameraView> view_;  // the view may go first: the guider then goes with it
  ProgramState& state_;
  Names names_;
  std::function<void()> showExposure_;
  std::function<void()> close_;
};

}  // namespace astreval
