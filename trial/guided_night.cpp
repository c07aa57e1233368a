// SPDX-License-Identifier: GPL-3.0-or-later
#include "trial/guided_night.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "camera/parallel_port_source.h"
#include "guiding/acquisition_cycle.h"
#include "guiding/exposure.h"
#include "guiding/frame_observer.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "platform/message_box.h"
#include "state/program_state.h"

namespace astreval {

namespace {

constexpr std::uint32_t kClockStart = 50'000;
constexpr std::uint16_t kLongExposure = 255;  // brightness: the exposure is the time between reads
// The camera view's timer: its first tick comes this long after the window is made.
constexpr int kFirstTickPeriodMs = 500;
// Ticks the night waits for one frame before it gives up: a long exposure takes one tick,
// the first frame two, a frame still on its way a few more.
constexpr int kTicksPerFrame = 100;
// Frames a calibration run may take: two a step at most (the frame exposed while the pulse
// ran is not counted), some fifteen steps.
constexpr int kCalibrationFrames = 200;
// Measured farther than this from where the light fell, a frame is mis-measured: the
// truncated centroid of a star alone lies within a pixel of it.
constexpr double kMisMeasuredPixels = 2.0;

// The panel's exposure code whose exposure is nearest ms.
std::uint16_t exposureCodeNear(double ms) {
  std::uint16_t best = kMinExposureCode;
  for (std::uint16_t code = kMinExposureCode; code <= kMaxExposureCode; ++code) {
    if (std::abs(exposureTimeOf(exposureValueOf(code)) - ms) <
        std::abs(exposureTimeOf(exposureValueOf(best)) - ms))
      best = code;
  }
  return best;
}

}  // namespace

double NightOutcome::rms() const {
  return std::hypot(rmsX, rmsY);
}

double NightOutcome::floor() const {
  return std::sqrt(1.0 / 12.0 + (jitterX * jitterX + jitterY * jitterY) / 2.0);
}

double NightOutcome::floorRatio() const {
  return std::sqrt((rmsX * rmsX + rmsY * rmsY) / 2.0) / floor();
}

NightOutcome runGuidedNight(const NightPlan& plan) {
  NightOutcome out;
  TestTickClock clock(kClockStart);
  std::string error;
  const auto rig = buildSimRig(plan.sim, clock, &error);
  if (!rig) {
    out.failure = "no simulated rig: " + error;
    return out;
  }
  out.resolution = plan.sim.effectiveResolution();

  // The state as the camera view leaves it at start-up, with the campar.dat defaults: 10 um
  // at 340 cm, 10"/s on both axes, COM3 at 9600.
  ProgramState state;
  ParamRecord record;
  const GuideParams& params = record.params;
  record.invertRa = record.invertDec = plan.invert ? 1 : 0;
  out.exposureCode = exposureCodeNear(plan.exposureMs);
  out.exposureMs = exposureTimeOf(exposureValueOf(out.exposureCode));
  state.camera.exposureCode = out.exposureCode;
  state.camera.exposureValue = exposureValueOf(out.exposureCode);
  // The cycle sets the long exposure's brightness after each upload; the night starts as a
  // program that has been running long exposures, so the first frame is a long one too.
  state.camera.brightness = kLongExposure;
  state.camera.contrast = params.contrast;
  state.camera.whiteBalance = params.whiteBalance;

  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(params.comIndex + 1, rig->mount->slavePath());
  SerialLink serial(clock, boxes, ports);
  serial.selectAndOpen(params.comIndex, params.protocolIndex);
  if (!serial.isOpen() || !boxes.boxes.empty()) {
    out.failure = "the mount's line did not open";
    return out;
  }
  // "Tracking only watches": the line let go, as when the port could not be opened. The
  // guider computes and "sends" each correction, and no byte leaves.
  if (!plan.guide) serial.closeComPort();
  SerialMountOutput output(serial);
  Guider guider(output);
  const std::vector<FrameObserver*> observers;
  AcquisitionCycle cycle(state, clock, guider, record, observers);
  ParallelPortSource source(*rig->camera, clock);
  if (!cycle.start(&source)) {
    out.failure = "no camera";
    return out;
  }
  cycle.setFine(plan.fine);
  cycle.restartExposure();
  cycle.darkFrame().fill(0);

  // The user puts the tracking window on the star.
  const Sky::Point star = rig->sky->guideStar();
  state.windowLeft = static_cast<std::int16_t>(std::clamp(std::lround(star.x) - 50, 0L, 220L));
  state.windowTop = static_cast<std::int16_t>(std::clamp(std::lround(star.y) - 50, 0L, 140L));

  // The camera view's timer, tick by tick until a frame is measured: the clock runs to the
  // tick, the cycle waits out the rest of the exposure and steps, and the period it returns
  // is the timer's from then on (armed after the step, as the view arms it). The program's
  // event loop then hands the mount what arrived on its line: a bounded wait for the four
  // bytes to cross the pseudo-terminal.
  int periodMs = kFirstTickPeriodMs;
  const auto nextFrame = [&]() -> std::optional<CycleStep> {
    for (int tick = 0; tick < kTicksPerFrame; ++tick) {
      clock.advance(static_cast<std::uint32_t>(periodMs));
      cycle.waitForExposure();
      CycleStep step = cycle.step();
      if (step.periodMs) periodMs = *step.periodMs;
      if (step.cameraLost) {
        out.failure = "the camera was lost";
        return std::nullopt;
      }
      if (!step.measurement) continue;
      if (step.correction && plan.guide) {
        std::uint64_t got = 0;
        for (int tries = 0; tries < 2000 && got < 4; ++tries) {
          got += static_cast<std::uint64_t>(rig->mount->poll());
          if (got < 4) usleep(500);
        }
        out.bytesToMount += got;
        if (got != 4) {
          out.failure = "the correction bytes did not reach the mount";
          return std::nullopt;
        }
      }
      return step;
    }
    out.failure = "no frame came";
    return std::nullopt;
  };

  if (plan.darkFrame) {
    // The telescope capped for one frame of the same exposure, then uncapped ("Acq Noir",
    // then "Util. noir"); the frame before it only starts the exposure's timing.
    rig->sky->setCapped(true);
    bool ok = nextFrame().has_value();
    if (ok) {
      cycle.requestDark();
      const std::optional<CycleStep> dark = nextFrame();
      ok = dark && !cycle.darkRequested();
    }
    rig->sky->setCapped(false);
    if (!ok) {
      out.failure = "the dark frame was not read";
      return out;
    }
    cycle.setUseDark(true);
  }

  // The first frame sets the automatic threshold, the second finds the star: "Track".
  std::optional<CycleStep> step;
  for (int frame = 0; frame < 2; ++frame) {
    step = nextFrame();
    if (!step) return out;
  }
  if (!step->measurement->starFound) {
    out.failure = "no star to track";
    return out;
  }
  if (plan.calibrate) {
    // "Calibrer" on the star: each step that ends a calibration step sends the next pulse,
    // which the program's event loop hands the mount as the bytes arrive.
    const auto handOver = [&] {
      std::uint64_t got = 0;
      for (int tries = 0; tries < 200 && got < 4; ++tries) {
        got += static_cast<std::uint64_t>(rig->mount->poll());
        if (got < 4) usleep(500);
      }
      out.bytesToMount += got;
    };
    if (cycle.startCalibration() != AcquisitionCycle::CalibrationStart::Started) {
      out.failure = "the calibration did not start";
      return out;
    }
    handOver();
    bool ended = false;
    for (int frame = 0; frame < kCalibrationFrames && !ended; ++frame) {
      step = nextFrame();
      if (!step) return out;
      for (const CalibrationEvent& e : step->calibration) {
        if (e.kind == CalibrationEvent::Kind::Step) handOver();
        if (e.kind == CalibrationEvent::Kind::Failed) {
          out.failure = failureLine(e.failure);  // "the calibration failed: ..."
          return out;
        }
        ended |= e.kind == CalibrationEvent::Kind::Complete;
      }
    }
    if (!ended || !cycle.calibration()) {
      out.failure = "the calibration did not end";
      return out;
    }
    out.calibration = cycle.calibration();
    // Tracking starts on the star where the run left it.
    step = nextFrame();
    if (!step) return out;
  }
  if (cycle.toggleTracking() != AcquisitionCycle::TrackPress::Started) {
    out.failure = "tracking did not start";
    return out;
  }
  const Sky::Point reference = rig->sky->lastTruth().pointing;
  const std::uint32_t trackingStart = clock.GetTickCount();

  while (elapsedTicks(clock.GetTickCount(), trackingStart) < plan.trackingSeconds * 1000) {
    step = nextFrame();
    if (!step) return out;
    const StarMeasurement& m = *step->measurement;
    NightFrame f;
    f.truth = rig->sky->lastTruth();
    f.error = {f.truth.pointing.x - reference.x, f.truth.pointing.y - reference.y};
    f.measuredX = state.windowLeft + m.starX;
    f.measuredY = state.windowTop + m.starY;
    f.offsetX = static_cast<std::int16_t>(step->referenceX - f.measuredX);
    f.offsetY = static_cast<std::int16_t>(step->referenceY - f.measuredY);
    f.starPixels = m.starPixels;
    f.lost = m.starLost;
    // The measurement truncates: the light's centre lies half a pixel past it on average.
    double measuredX = f.measuredX + 0.5;
    double measuredY = f.measuredY + 0.5;
    if (plan.fine && step->fine) {
      // The fine mode's own position, in sub-pixels (pixel centres at whole numbers, as
      // the sky draws them), its own rule and its own offset.
      const FineFrame& fine = *step->fine;
      f.lost = fine.loss != FineLoss::None;
      measuredX = fine.x;
      measuredY = fine.y;
      f.measuredX = static_cast<int>(std::lround(fine.x));
      f.measuredY = static_cast<int>(std::lround(fine.y));
      f.offsetX = static_cast<int>(std::lround(fine.dX));
      f.offsetY = static_cast<int>(std::lround(fine.dY));
    }
    f.misMeasured = !f.lost && (std::abs(measuredX - f.truth.guideStar.x) > kMisMeasuredPixels ||
                                std::abs(measuredY - f.truth.guideStar.y) > kMisMeasuredPixels);
    out.frames.push_back(f);
  }
  out.bytesIgnored = rig->mount->ignored();

  const double n = static_cast<double>(out.frames.size());
  if (out.frames.empty()) {
    out.failure = "no frame tracked";
    return out;
  }
  double seeX = 0.0, seeY = 0.0;
  for (const NightFrame& f : out.frames) {
    out.meanX += f.error.x / n;
    out.meanY += f.error.y / n;
    seeX += f.truth.seeing.x / n;
    seeY += f.truth.seeing.y / n;
    out.peak = std::max(out.peak, std::hypot(f.error.x, f.error.y));
    out.worstOffset = std::max({out.worstOffset, std::abs(f.offsetX), std::abs(f.offsetY)});
    out.lostFrames += f.lost;
    out.misMeasuredFrames += f.misMeasured;
  }
  for (const NightFrame& f : out.frames) {
    out.rmsX += (f.error.x - out.meanX) * (f.error.x - out.meanX) / n;
    out.rmsY += (f.error.y - out.meanY) * (f.error.y - out.meanY) / n;
    out.jitterX += (f.truth.seeing.x - seeX) * (f.truth.seeing.x - seeX) / n;
    out.jitterY += (f.truth.seeing.y - seeY) * (f.truth.seeing.y - seeY) / n;
  }
  out.rmsX = std::sqrt(out.rmsX);
  out.rmsY = std::sqrt(out.rmsY);
  out.jitterX = std::sqrt(out.jitterX);
  out.jitterY = std::sqrt(out.jitterY);
  const Sky::Point last = out.frames.back().error;
  out.drift = std::hypot(last.x, last.y);
  return out;
}

}  // namespace astreval
