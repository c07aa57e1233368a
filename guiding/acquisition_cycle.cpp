// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/acquisition_cycle.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "guiding/exposure.h"
#include "state/program_state.h"

namespace astreval {

namespace {

constexpr std::uint8_t kLongExposureBrightness = 255;
// How soon a step looks again for a frame that a source did not have ready yet.
constexpr int kPendingPollPeriodMs = kShortExposurePeriodMs;
// A wait that has seen this much more than the exposure time pass is given up: the clock
// jumped (or the elapsed count wrapped negative), and the program must not freeze on it.
constexpr double kWaitSlackMs = 1000.0;

}  // namespace

AcquisitionCycle::AcquisitionCycle(ProgramState& state, TickClock& clock, Guider& guider,
                                   const GuideParams& params,
                                   const std::vector<FrameObserver*>& observers)
    : state_(state), clock_(clock), guider_(guider), params_(params), observers_(observers) {}

bool AcquisitionCycle::start(FrameSource* source) {
  source_ = source;
  cameraPresent_ = source_ != nullptr && source_->start();
  return cameraPresent_;
}

void AcquisitionCycle::restartExposure() {
  exposureStart_ = clock_.GetTickCount();
  exposureTime_ = kFirstExposureMs;
}

std::int32_t AcquisitionCycle::elapsed() {
  return elapsedTicks(clock_.GetTickCount(), exposureStart_);
}

bool AcquisitionCycle::exposureOver() {
  return static_cast<double>(elapsed()) >= exposureTime_;
}

void AcquisitionCycle::waitForExposure() {
  // Only the forward steps of the clock count toward the bound, so a clock set back does
  // not stretch the wait.
  std::uint32_t last = clock_.GetTickCount();
  double waited = 0.0;
  while (static_cast<double>(elapsedTicks(last, exposureStart_)) <= exposureTime_) {
    if (waited > exposureTime_ + kWaitSlackMs) {
      // Count the exposure as over from here on, so that the step reads its frame.
      exposureStart_ = last - static_cast<std::uint32_t>(std::ceil(exposureTime_)) - 1u;
      return;
    }
    clock_.idle();
    const std::uint32_t now = clock_.GetTickCount();
    const std::int32_t step = elapsedTicks(now, last);
    if (step > 0) waited += step;
    last = now;
  }
}

CycleStep AcquisitionCycle::step() {
  CycleStep out;
  if (!cameraPresent_) return out;
  out.ran = true;
  const double exposureMs = exposureTimeOf(state_.camera.exposureValue);
  if (source_->prepare(state_.camera, exposureMs) == LinkResult::Lost) {
    cameraLost(out);
    return out;
  }
  bool darkServed = false;
  const std::uint16_t value = state_.camera.exposureValue;
  if (value > kShortExposureLimit) {
    exposureTime_ = exposureTimeOf(value);
    out.periodMs = longExposurePeriod(exposureTime_);
    if (static_cast<double>(elapsed()) > exposureTime_) {
      state_.camera.brightness = kLongExposureBrightness;
      if (!readFrame(out, darkServed)) return out;
      source_->frameTaken();
      exposureStart_ = clock_.GetTickCount();  // the next exposure starts now
      measureAndGuide(out, darkServed);
    }
  } else {
    state_.camera.brightness = value;
    out.periodMs = kShortExposurePeriodMs;
    if (!readFrame(out, darkServed)) return out;
    source_->frameTaken();
    measureAndGuide(out, darkServed);
  }
  return out;
}

bool AcquisitionCycle::readFrame(CycleStep& out, bool& darkServed) {
  const FrameTake read = source_->takeFrame(liveFrame_, darkFrame_, darkRequested_);
  if (read.status == FrameStatus::Lost) {
    cameraLost(out);
    return false;
  }
  if (read.status == FrameStatus::Pending) {
    // The exposure is over but the frame is still on its way: look again soon rather than
    // a whole exposure later, so that frames keep the exposure's cadence.
    out.periodMs = kPendingPollPeriodMs;
    out.framePending = true;
    return false;
  }
  darkServed = read.darkServed;
  frameExposureMs_ = read.exposureMs;
  frameWasDark_ = read.darkServed;
  return true;
}

void AcquisitionCycle::cameraLost(CycleStep& out) {
  // From here on the camera is absent: no step touches the port, no frame guides the
  // mount.
  cameraPresent_ = false;
  out.cameraLost = true;
  if (trackWaiting_) {
    trackWaiting_ = false;
    out.trackAbandoned = true;
    std::fprintf(stderr, "astreval: tracking does not start: the camera was lost\n");
  }
  for (FrameObserver* o : observers_) o->cameraLost(clock_.GetTickCount());
}

CycleStep AcquisitionCycle::measureLiveFrame() {
  CycleStep out;
  out.ran = true;
  measureAndGuide(out, false);
  return out;
}

void AcquisitionCycle::measureAndGuide(CycleStep& out, bool darkServed) {
  const MeasureFlags flags{useDark_, tracking_, autoWhiteBalance_};
  const MeasureInputs inputs{state_.windowLeft,        state_.windowTop,
                             state_.referenceX,        state_.referenceY,
                             state_.maxLevel,          state_.manualThreshold,
                             state_.manualThresholdOn, state_.camera.whiteBalance};
  const StarMeasurement result = measureStar(liveFrame_, darkFrame_, flags, inputs, counters_);
  // The windows read the measurement from the shared state.
  state_.starX = result.starX;
  state_.starY = result.starY;
  state_.starPixels = result.starPixels;
  state_.maxLevel = result.maxLevel;
  state_.camera.whiteBalance = result.whiteBalance;
  starSeen_ = result.starFound ? StarSeen::Star : StarSeen::NoStar;
  out.measurement = result;

  if (tracking_) {
    // The parameters the cycle was given, the ones its observers are shown: the correction
    // and the guide log cannot tell two different stories.
    out.correction = guider_.guide(guideOffsets(state_.referenceX, state_.referenceY, state_.starX,
                                                state_.starY, state_.windowLeft, state_.windowTop),
                                   params_, state_.invertRa != 0, state_.invertDec != 0);
  }
  const GuideCorrection* sent = out.correction ? &*out.correction : nullptr;
  if (display_ != nullptr) display_->frameMeasured(result, sent, darkServed);
  if (!observers_.empty()) {
    const ShownFrame shown = shownFrame(sent, result.starLost);
    for (FrameObserver* o : observers_) o->frameShown(shown);
  }
  // As if "Track" were pressed now: this frame gives the reference, the next one is the
  // first guided.
  if (trackWaiting_ && starSeen_ == StarSeen::Star) {
    trackWaiting_ = false;
    startTracking();
    out.trackingStarted = true;
  }
}

ShownFrame AcquisitionCycle::shownFrame(const GuideCorrection* correction, bool starLost) const {
  const double exposureMs =
      frameExposureMs_ > 0.0 ? frameExposureMs_ : exposureTimeOf(state_.camera.exposureValue);
  return ShownFrame{liveFrame_,
                    clock_.GetTickCount(),
                    exposureMs,
                    state_.camera,
                    params_,
                    state_.windowLeft,
                    state_.windowTop,
                    state_.starX,
                    state_.starY,
                    state_.referenceX,
                    state_.referenceY,
                    state_.starPixels,
                    counters_.threshold,
                    state_.maxLevel,
                    counters_.histogram,
                    state_.invertRa != 0,
                    state_.invertDec != 0,
                    useDark_,
                    tracking_,
                    starLost,
                    correction,
                    frameWasDark_};
}

AcquisitionCycle::TrackPress AcquisitionCycle::toggleTracking() {
  if (tracking_) {
    for (FrameObserver* o : observers_) o->trackingStopped(clock_.GetTickCount());
    tracking_ = false;
    return TrackPress::Stopped;
  }
  if (trackWaiting_) {
    trackWaiting_ = false;
    return TrackPress::WaitCancelled;
  }
  // A reference taken from a position nobody measured (the window's corner before the
  // first star, or the last star's offset in a window moved since) would send full
  // corrections for ever. Without a camera no frame comes and nothing is ever sent: the
  // switch then works at once, as it always has.
  if (cameraPresent_ && starSeen_ != StarSeen::Star) {
    trackWaiting_ = true;
    std::string why = "no frame was measured yet";
    if (starSeen_ == StarSeen::WindowMoved) why = "the window moved since the last frame";
    if (starSeen_ == StarSeen::NoStar)
      why = "the last frame had " + std::to_string(state_.starPixels) + " star pixels there";
    std::fprintf(stderr,
                 "astreval: tracking starts with the next frame that has a star in the tracking "
                 "window (%s)\n",
                 why.c_str());
    return TrackPress::Waiting;
  }
  startTracking();
  return TrackPress::Started;
}

void AcquisitionCycle::startTracking() {
  if (display_ != nullptr) display_->trackingStarting();
  state_.referenceX = static_cast<std::int16_t>(state_.windowLeft + state_.starX);
  state_.referenceY = static_cast<std::int16_t>(state_.windowTop + state_.starY);
  tracking_ = true;
  const ShownFrame last = shownFrame(nullptr, false);
  for (FrameObserver* o : observers_) o->trackingStarted(last);
}

void AcquisitionCycle::close() {
  if (tracking_) {
    for (FrameObserver* o : observers_) o->trackingStopped(clock_.GetTickCount());
  }
}

}  // namespace astreval
