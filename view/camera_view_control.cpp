// SPDX-License-Identifier: GPL-3.0-or-later
#include "view/camera_view_control.h"

#include <QTimer>

#include "guiding/exposure.h"
#include "guiding/guide_params.h"
#include "state/program_state.h"
#include "view/camera_view.h"

namespace astreval {

// Answers a guider's remote requests by passing them to the camera view, its acquisition cycle and
// the shared program state. Queries read the current values at each call, so nothing is cached
// here apart from the fixed names. Tracking, window and calibration commands go through the view
// or its cycle, while an exposure change is written straight into the state and then announced
// through a callback. Methods that reach the view need it alive; the destructor may also run after
// it has gone.
CameraViewControl::CameraViewControl(CameraView& view, ProgramState& state, Names names,
                                     std::function<void()> showExposure,
                                     std::function<void()> close)
    : view_(&view),
      state_(state),
      names_(std::move(names)),
      showExposure_(std::move(showExposure)),
      close_(std::move(close)) {}

CameraViewControl::~CameraViewControl() {
  if (view_) setMountSending(true);  // the guider sends again once nothing drives it
}

bool CameraViewControl::cameraPresent() const {
  return view_->cameraPresent();
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test; a
// name that passes it never consults the serial link.
bool CameraViewControl::mountConnected() const {
  // An INDI mount's connection is its output's to judge; the serial line is open or not.
  return names_.mount.rfind("INDI", 0) == 0 || view_->serialLink().isOpen();
}

bool CameraViewControl::tracking() const {
  return view_->tracking();
}

bool CameraViewControl::trackWaiting() const {
  return view_->trackWaiting();
}

void CameraViewControl::startTracking() {
  // The view offers only a toggle, so a start repeated while tracking or waiting must not reach
  // it, or it would undo the first.
  if (!view_->tracking() && !view_->trackWaiting()) view_->toggleTracking();
}

void CameraViewControl::stopTracking() {
  if (view_->tracking() || view_->trackWaiting()) view_->toggleTracking();
}

FramePoint CameraViewControl::lockPosition() const {
  return {view_->cycle().referenceX(), view_->cycle().referenceY()};
}

void CameraViewControl::moveLockPosition(FramePoint to) {
  view_->moveReference(to.x, to.y);
}

void CameraViewControl::centreWindowOn(FramePoint at) {
  view_->leftButtonDown(at.x, at.y);
}

std::optional<FramePoint> CameraViewControl::starPosition() const {
  // The last frame's star, while the window is where that frame measured it.
  const AcquisitionCycle& cycle = view_->cycle();
  // A zero or negative pixel count or coordinate counts as no star.
  if (cycle.starPixels() <= 0 || cycle.starX() <= 0 || cycle.starY() <= 0) return std::nullopt;
  if (cycle.starMeasuredHere()) {
    // The star is measured relative to the window, so the window's corner is added: left 100 and
    // star x 12 give frame x 112.
    return FramePoint{state_.windowLeft + cycle.starX(), state_.windowTop + cycle.starY()};
  }
  return std::nullopt;
}

int CameraViewControl::exposureCode() const {
  return state_.camera.exposureCode;
}

void CameraViewControl::setExposureCode(int code) {
  state_.camera.exposureCode = clampExposureCode(static_cast<std::uint16_t>(code));
  // Derived from the stored, clamped code, not the requested one, so the pair in the state agrees.
  state_.camera.exposureValue = exposureValueOf(state_.camera.exposureCode);
  if (showExposure_) showExposure_();
}

void CameraViewControl::setMountSending(bool on) {
  view_->guider().setSending(on);
}

double CameraViewControl::pixelScale() const {
  const GuideParams& p = view_->guideParams();
  return resolutionOf(p.pixelSize, p.focalLength);
}

const FrameBuffer& CameraViewControl::liveFrame() const {
  return view_->liveFrame();
}

bool CameraViewControl::calibrated() const {
  return view_->cycle().calibration().has_value();
}

bool CameraViewControl::calibrating() const {
  return view_->cycle().calibrating();
}

GuiderControl::CalibrationStart CameraViewControl::startCalibration() {
  // The cycle's run, as the menu's "Calibrer" starts it; the boxes are the menu's, not ours:
  // the client gets the reason in its answer.
  switch (view_->cycle().startCalibration()) {
    case AcquisitionCycle::CalibrationStart::Started:
      return CalibrationStart::Started;
    case AcquisitionCycle::CalibrationStart::NoStar:
      return CalibrationStart::NoStar;
    case AcquisitionCycle::CalibrationStart::Tracking:
      return CalibrationStart::Tracking;
    case AcquisitionCycle::CalibrationStart::NoCamera:
      return CalibrationStart::NoCamera;
    case AcquisitionCycle::CalibrationStart::Running:
      return CalibrationStart::Running;
  }
  // Reached only if the cycle returns a value outside the cases above.
  return CalibrationStart::NoCamera;
}

void CameraViewControl::abortCalibration() {
  view_->cycle().abortCalibration();
}

void CameraViewControl::clearCalibration() {
  view_->clearCalibration();
}

void CameraViewControl::shutdown() {
  // The timer keeps its own copy of the callback, which runs once control is back in the event
  // loop.
  if (close_) QTimer::singleShot(0, close_);
}

}  // namespace astreval
