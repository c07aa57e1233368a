// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/acquisition_cycle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "guiding/exposure.h"
#include "platform/error_report.h"
#include "state/program_state.h"

namespace astreval {

namespace {

constexpr std::uint8_t kLongExposureBrightness = 255;
// How soon a step looks again for a frame that a source did not have ready yet.
constexpr int kPendingPollPeriodMs = kShortExposurePeriodMs;
// A wait that has seen this much more than the exposure time pass is given up: the clock
// jumped (or the elapsed count wrapped negative), and the program must not freeze on it.
constexpr double kWaitSlackMs = 1000.0;
// After a calibration pulse has run out, the mount settles for this long before a frame's
// exposure may count as showing where the pulse took the star.
constexpr double kCalibrationSettleMs = 200.0;
constexpr int kWindowSize = 100;  // the tracking window, frame pixels

}  // namespace

AcquisitionCycle::AcquisitionCycle(ProgramState& state, TickClock& clock, Guider& guider,
                                   const ParamRecord& record,
                                   const std::vector<FrameObserver*>& observers)
    : state_(state), clock_(clock), guider_(guider), record_(record), observers_(observers) {}

bool AcquisitionCycle::start(FrameSource* source) {
  source_ = source;
  cameraPresent_ = source_ != nullptr && source_->start();
  if (cameraPresent_ && fine_) source_->setFine(true);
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
  out.calibration = std::move(pendingEvents_);
  pendingEvents_.clear();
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
    exposureTime_ = source_->exposureTaken(exposureTimeOf(value));
    out.periodMs = longExposurePeriod(exposureTime_);
    if (static_cast<double>(elapsed()) > exposureTime_) {
      state_.camera.brightness = kLongExposureBrightness;
      if (!readFrame(out, darkServed)) return out;
      source_->frameTaken();
      exposureStart_ = clock_.GetTickCount();  // the next exposure starts now
      measureAndGuide(out, darkServed, true);
    }
  } else {
    state_.camera.brightness = value;
    out.periodMs = kShortExposurePeriodMs;
    if (!readFrame(out, darkServed)) return out;
    source_->frameTaken();
    measureAndGuide(out, darkServed, true);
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
    ErrorReport()("tracking does not start: the camera was lost");
  }
  for (FrameObserver* o : observers_) o->cameraLost(clock_.GetTickCount());
  // A run on no frames at all ends as if the star were lost.
  if (run_) calibrationEnded(&out, run_->feed(std::nullopt));
}

CycleStep AcquisitionCycle::measureLiveFrame() {
  CycleStep out;
  out.calibration = std::move(pendingEvents_);
  pendingEvents_.clear();
  out.ran = true;
  measureAndGuide(out, false, false);
  return out;
}

void AcquisitionCycle::measureAndGuide(CycleStep& out, bool darkServed, bool taken) {
  const MeasureFlags flags{useDark_, tracking_, autoWhiteBalance_};
  const MeasureInputs inputs{state_.windowLeft,
                             state_.windowTop,
                             referenceX_,
                             referenceY_,
                             maxLevel_,
                             state_.manualThreshold,
                             state_.manualThresholdOn,
                             state_.camera.whiteBalance};
  StarMeasurement result = measureStar(liveFrame_, darkFrame_, flags, inputs, counters_);
  if (fine_) out.fine = lastFine_ = measureFine(result);
  // The cycle's own values; the windows are shown copies of them.
  starX_ = result.starX;
  starY_ = result.starY;
  starPixels_ = result.starPixels;
  maxLevel_ = result.maxLevel;
  state_.camera.whiteBalance = result.whiteBalance;
  starSeen_ = result.starFound ? StarSeen::Star : StarSeen::NoStar;
  out.measurement = result;
  if (run_) calibrationFrame(out, result);

  if (tracking_) {
    if (calibration_) applyCalibration();
    // The record the cycle was given, the one its observers are shown: the correction and
    // the guide log cannot tell two different stories.
    const GuideParams& params = record_.params;
    if (out.fine) {
      // A lost star's frame is held: nothing goes out, the learned drifts stay as they are.
      const FineOffsets offsets{out.fine->dX, out.fine->dY, out.fine->loss != FineLoss::None};
      // A pulse runs until the next frame's replaces it.
      guider_.fineControl().setFramePeriodMs(
          frameExposureMs_ > 0.0 ? frameExposureMs_ : exposureTimeOf(state_.camera.exposureValue));
      out.correction =
          guider_.guideFine(offsets, params, record_.raReversed(), record_.decReversed());
    } else {
      out.correction = guider_.guide(guideOffsets(referenceX_, referenceY_, starX_, starY_,
                                                  state_.windowLeft, state_.windowTop),
                                     params, record_.raReversed(), record_.decReversed());
    }
  }
  // Before the drawing: the next exposure waits for nothing but the mount.
  if (taken) {
    source_->nextExposureAfter(out.correction ? guider_.lastMotion()
                                              : std::chrono::milliseconds(0));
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
  out.referenceX = referenceX_;
  out.referenceY = referenceY_;
}

ShownFrame AcquisitionCycle::shownFrame(const GuideCorrection* correction, bool starLost) const {
  const double exposureMs =
      frameExposureMs_ > 0.0 ? frameExposureMs_ : exposureTimeOf(state_.camera.exposureValue);
  return ShownFrame{liveFrame_,
                    clock_.GetTickCount(),
                    exposureMs,
                    state_.camera,
                    record_.params,
                    state_.windowLeft,
                    state_.windowTop,
                    starX_,
                    starY_,
                    referenceX_,
                    referenceY_,
                    starPixels_,
                    counters_.threshold,
                    maxLevel_,
                    counters_.histogram,
                    record_.raReversed(),
                    record_.decReversed(),
                    useDark_,
                    tracking_,
                    starLost,
                    correction,
                    frameWasDark_,
                    fine_ && lastFine_ ? &*lastFine_ : nullptr,
                    guider_.calibration() ? &*guider_.calibration() : nullptr};
}

void AcquisitionCycle::setFine(bool on) {
  if (on == fine_) return;
  fine_ = on;
  lastFine_.reset();
  if (source_ != nullptr) source_->setFine(on);
  // Switched on while tracking: the run goes on from the whole-pixel reference.
  fineReferenceX_ = referenceX_;
  fineReferenceY_ = referenceY_;
  fineWatch_.reset();
  guider_.fineControl().reset();
}

void AcquisitionCycle::setFineSettings(const FineSettings& settings) {
  fineWatch_.setSettings(settings);
  guider_.fineControl().setSettings(settings);
}

FineFrame AcquisitionCycle::measureFine(StarMeasurement& result) {
  FineFrame f;
  const int left = state_.windowLeft;
  const int top = state_.windowTop;
  constexpr int kWindowSize = 100;
  double x = 0.0;
  double y = 0.0;
  const SensorImage* image = source_ != nullptr ? source_->sensorImage() : nullptr;
  const FrameGeometry geometry = image != nullptr ? source_->sensorGeometry() : FrameGeometry{};
  // The tracking window on the sensor. A frame measured again with its window moved off
  // the part of the image its source kept is measured on the frame, as without an image.
  const PixelRect rect = sensorRectOf(geometry, left, top, kWindowSize);
  const std::optional<SensorPixels> pixels =
      image != nullptr && geometry.factor >= 1 ? sensorPixelsUnder(*image, rect) : std::nullopt;
  if (pixels) {
    const int k = geometry.factor;
    f.measurement = fineMeasure_.measure(pixels->view, pixels->rect);
    source_->sensorMeasured(rect);  // image is not read again
    f.sensorFactor = k;
    // A sensor pixel's centre, in binned pixels whose centres are whole numbers.
    x = left + (f.measurement.x + 0.5) / k - 0.5;
    y = top + (f.measurement.y + 0.5) / k - 0.5;
  } else {
    const BadPixelMap* map = nullptr;
    if (useDark_) {
      // A dark frame's map, made again whenever the dark frame changes.
      if (!badPixelsMade_ || !(darkOfMap_ == darkFrame_)) {
        darkOfMap_ = darkFrame_;
        badPixels_ = BadPixelMap(PixelView::of(darkFrame_));
        badPixelsMade_ = true;
      }
      map = &badPixels_;
    }
    f.measurement = fineMeasure_.measure(PixelView::of(liveFrame_),
                                         PixelRect{left, top, kWindowSize, kWindowSize}, map);
    x = left + f.measurement.x;
    y = top + f.measurement.y;
  }
  f.loss = tracking_ ? fineWatch_.judge(f.measurement) : fineWatch_.looks(f.measurement);
  result.starFound = f.loss == FineLoss::None;
  result.starLost = tracking_ && !result.starFound;
  if (result.starFound) {
    f.x = x;
    f.y = y;
    result.starX = static_cast<std::int16_t>(std::lround(x) - left);
    result.starY = static_cast<std::int16_t>(std::lround(y) - top);
  } else if (tracking_) {
    // Held at the reference: no correction follows a star the rule set aside.
    f.x = fineReferenceX_;
    f.y = fineReferenceY_;
    result.starX = static_cast<std::int16_t>(referenceX_ - left);
    result.starY = static_cast<std::int16_t>(referenceY_ - top);
  } else {
    f.x = x;
    f.y = y;
  }
  if (tracking_) {
    f.dX = fineReferenceX_ - f.x;
    f.dY = fineReferenceY_ - f.y;
  }
  return f;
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
  if (run_) {
    // Tracking wins: its reference is taken where the run left the star.
    run_.reset();
    pulseRunning_ = false;
    report_(
        "the calibration was stopped: tracking was switched on; the previous calibration "
        "is kept");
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
      why = "the last frame had " + std::to_string(starPixels_) + " star pixels there";
    ErrorReport()("tracking starts with the next frame that has a star in the tracking window (" +
                  why + ")");
    return TrackPress::Waiting;
  }
  startTracking();
  return TrackPress::Started;
}

void AcquisitionCycle::startTracking() {
  if (display_ != nullptr) display_->trackingStarting();
  referenceX_ = static_cast<std::int16_t>(state_.windowLeft + starX_);
  referenceY_ = static_cast<std::int16_t>(state_.windowTop + starY_);
  fineReferenceX_ = referenceX_;
  fineReferenceY_ = referenceY_;
  fineWatch_.reset();
  guider_.fineControl().reset();
  if (fine_ && lastFine_ && lastFine_->loss == FineLoss::None) {
    // The reference to a sub-pixel, and the first mass of the run's mean.
    fineReferenceX_ = lastFine_->x;
    fineReferenceY_ = lastFine_->y;
    fineWatch_.judge(lastFine_->measurement);
  }
  tracking_ = true;
  const ShownFrame last = shownFrame(nullptr, false);
  for (FrameObserver* o : observers_) o->trackingStarted(last);
}

void AcquisitionCycle::moveReference(std::int16_t x, std::int16_t y) {
  if (!tracking_) return;
  // The fine mode's sub-pixel reference moves by as much as the whole-pixel one: a dither
  // or a new lock moves the star for the fine control too, by just the pixels asked.
  fineReferenceX_ += x - referenceX_;
  fineReferenceY_ += y - referenceY_;
  referenceX_ = x;
  referenceY_ = y;
}

void AcquisitionCycle::close() {
  if (tracking_) {
    for (FrameObserver* o : observers_) o->trackingStopped(clock_.GetTickCount());
  }
}

CalibrationRun::Bounds AcquisitionCycle::windowBounds() const {
  return CalibrationRun::Bounds{static_cast<double>(state_.windowLeft),
                                static_cast<double>(state_.windowTop),
                                static_cast<double>(state_.windowLeft + kWindowSize),
                                static_cast<double>(state_.windowTop + kWindowSize)};
}

AcquisitionCycle::CalibrationStart AcquisitionCycle::startCalibration(
    const CalibrationSettings& settings) {
  if (!cameraPresent_) return CalibrationStart::NoCamera;
  if (tracking_ || trackWaiting_) return CalibrationStart::Tracking;
  if (run_) return CalibrationStart::Running;
  if (starSeen_ != StarSeen::Star) return CalibrationStart::NoStar;
  CalibrationEvent started;
  started.kind = CalibrationEvent::Kind::Started;
  started.x = state_.windowLeft + starX_;
  started.y = state_.windowTop + starY_;
  if (fine_ && lastFine_ && lastFine_->loss == FineLoss::None) {
    started.x = lastFine_->x;
    started.y = lastFine_->y;
  }
  started.settings = settings;
  centreWindowOnStar();
  run_ = std::make_unique<CalibrationRun>(settings, windowBounds());
  announce(nullptr, started);
  const CalibrationAdvance first = run_->feed(CalibrationRun::Point{started.x, started.y});
  if (first.kind == CalibrationAdvance::Kind::Pulse) {
    sendPulse(first.pulse);
  } else {
    calibrationEnded(nullptr, first);
  }
  return CalibrationStart::Started;
}

void AcquisitionCycle::announce(CycleStep* out, const CalibrationEvent& event) {
  // Outside a step (the run's start) the event waits for the next step's result.
  (out != nullptr ? out->calibration : pendingEvents_).push_back(event);
  for (FrameObserver* o : observers_) o->calibrationEvent(event, clock_.GetTickCount());
}

void AcquisitionCycle::sendPulse(const CalibrationPulse& pulse) {
  const std::vector<GuideCorrection> groups = guider_.pulse(pulse, clock_);
  pulseSentAt_ = clock_.GetTickCount();
  pulseMs_ = 0.0;
  if (!groups.empty())
    pulseMs_ = (groups.back().ra.magnitude + groups.back().dec.magnitude) * 1000.0 / 63.0;
  pulseRunning_ = true;
}

void AcquisitionCycle::calibrationFrame(CycleStep& out, const StarMeasurement& result) {
  if (pulseRunning_) {
    // A frame whose exposure began before the motion ended and settled shows the star on
    // its way: it is not fed.
    const double exposureMs =
        frameExposureMs_ > 0.0 ? frameExposureMs_ : exposureTimeOf(state_.camera.exposureValue);
    const double since = elapsedTicks(clock_.GetTickCount(), pulseSentAt_);
    if (since < pulseMs_ + kCalibrationSettleMs + exposureMs) return;
    pulseRunning_ = false;
  }
  run_->setBounds(windowBounds());
  CalibrationAdvance next;
  if (!result.starFound) {
    // One frame without the star (a cloud, seeing, the fine rule's doubt) is waited over.
    next = run_->missed(out.fine && out.fine->loss == FineLoss::AtEdge);
    if (next.kind == CalibrationAdvance::Kind::Wait) return;
  } else if (out.fine) {
    // The fine mode's sub-pixel position: the legs' slopes are the steadier for it.
    next = run_->feed(CalibrationRun::Point{out.fine->x, out.fine->y});
  } else {
    next = run_->feed(CalibrationRun::Point{static_cast<double>(state_.windowLeft + result.starX),
                                            static_cast<double>(state_.windowTop + result.starY)});
  }
  if (next.row) {
    CalibrationEvent step;
    step.kind = CalibrationEvent::Kind::Step;
    step.row = next.row;
    step.settings = run_->settings();
    announce(&out, step);
  }
  if (next.kind == CalibrationAdvance::Kind::Pulse) {
    // The tracking window follows the star from step to step, as the field's guiders move
    // their box: the legs and the clearing of the play (which moves the star before the
    // North leg begins) never walk it to the window's edge from a star put anywhere in
    // it. Only a star that jumps out of the window, or that reaches the frame's edge, ends
    // the run there.
    centreWindowOnStar();
    sendPulse(next.pulse);
  } else {
    calibrationEnded(&out, next);
  }
}

void AcquisitionCycle::calibrationEnded(CycleStep* out, const CalibrationAdvance& advance) {
  CalibrationEvent end;
  end.settings = run_->settings();
  if (advance.kind == CalibrationAdvance::Kind::Complete && run_->result()) {
    Calibration made = *run_->result();
    made.madeAt = static_cast<std::int64_t>(std::time(nullptr));
    if (pointing_) {
      const MountPointing where = pointing_();
      made.declination = where.declination;
      made.pierSide = where.pierSide;
    }
    calibration_ = made;
    applyCalibration();
    if (kept_) kept_(calibration_);
    // The run leaves the star where its last leg brought it: the tracking window is on it,
    // so that guiding does not begin with the star at the window's edge.
    centreWindowOnStar();
    end.kind = CalibrationEvent::Kind::Complete;
    end.calibration = made;
  } else {
    end.kind = CalibrationEvent::Kind::Failed;
    end.failure = run_->failure();
    report_(failureLine(end.failure));
  }
  run_.reset();
  pulseRunning_ = false;
  announce(out, end);
}

void AcquisitionCycle::centreWindowOnStar() {
  const int x = state_.windowLeft + starX_;
  const int y = state_.windowTop + starY_;
  state_.windowLeft = static_cast<std::int16_t>(
      std::clamp(x - kWindowSize / 2, 0, FrameBuffer::kColumns - kWindowSize));
  state_.windowTop = static_cast<std::int16_t>(
      std::clamp(y - kWindowSize / 2, 0, FrameBuffer::kRows - kWindowSize));
  // The star just measured stays the one in the window: "Track" may take it at once.
  starX_ = static_cast<std::int16_t>(x - state_.windowLeft);
  starY_ = static_cast<std::int16_t>(y - state_.windowTop);
}

void AcquisitionCycle::setCalibration(std::optional<Calibration> calibration) {
  calibration_ = std::move(calibration);
  applyCalibration();
}

void AcquisitionCycle::clearCalibration() {
  setCalibration(std::nullopt);
  if (kept_) kept_(calibration_);
}

void AcquisitionCycle::applyCalibration() {
  if (!calibration_) {
    guider_.setCalibration(std::nullopt);
    return;
  }
  Calibration now = *calibration_;
  const MountPointing where = pointing_ ? pointing_() : MountPointing{};
  if (where.pierSide && now.pierSide && *where.pierSide != *now.pierSide) now = now.pierFlipped();
  if (where.declination) now = now.atDeclination(*where.declination);
  guider_.setCalibration(now);
}

}  // namespace astreval
