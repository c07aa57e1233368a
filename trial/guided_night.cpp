// SPDX-License-Identifier: GPL-3.0-or-later
#include "trial/guided_night.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "camera/camera_link.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/serial_link.h"
#include "measure/measure_star.h"
#include "platform/message_box.h"
#include "state/program_state.h"

namespace astreval {

namespace {

constexpr std::uint32_t kClockStart = 50'000;
constexpr std::uint16_t kLongExposure = 255;  // brightness: the exposure is the time between reads
constexpr int kMinStarPixels = 5;             // the lost-star rule's bounds
constexpr int kMaxStarPixels = 200;
// Measured farther than this from where the light fell, a frame is mis-measured: the
// truncated centroid of a star alone lies within a pixel of it.
constexpr double kMisMeasuredPixels = 2.0;

// The measurement on the night's state: its inputs from there, its results kept there.
void measureInto(FrameBuffer& live, const FrameBuffer& dark, const MeasureFlags& flags,
                 ProgramState& state, MeasureCounters& counters) {
  const MeasureInputs inputs{
      state.windowLeft, state.windowTop,       state.referenceX,        state.referenceY,
      state.maxLevel,   state.manualThreshold, state.manualThresholdOn, state.camera.whiteBalance};
  const StarMeasurement m = measureStar(live, dark, flags, inputs, counters);
  state.starX = m.starX;
  state.starY = m.starY;
  state.starPixels = m.starPixels;
  state.maxLevel = m.maxLevel;
  state.camera.whiteBalance = m.whiteBalance;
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

  ProgramState state;
  GuideParams params;  // the defaults: 10 um at 340 cm, 10"/s on both axes, COM3 at 9600
  state.guideParams = &params;
  state.invertRa = state.invertDec = plan.invert ? 1 : 0;
  state.camera.brightness = kLongExposure;
  state.camera.contrast = params.contrast;
  state.camera.whiteBalance = params.whiteBalance;

  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(params.comIndex + 1, rig->mount->slavePath());
  SerialLink serial(state, clock, boxes, ports);
  serial.selectAndOpen(params.comIndex, params.protocolIndex);
  if (!serial.isOpen() || !boxes.boxes.empty()) {
    out.failure = "the mount's line did not open";
    return out;
  }
  CameraLink link(*rig->camera, clock);
  if (!link.detectCamera() || link.probePortMode().result != LinkResult::Ok) {
    out.failure = "no camera";
    return out;
  }

  // The user puts the tracking window on the star.
  const Sky::Point star = rig->sky->guideStar();
  state.windowLeft = static_cast<std::int16_t>(std::clamp(std::lround(star.x) - 50, 0L, 220L));
  state.windowTop = static_cast<std::int16_t>(std::clamp(std::lround(star.y) - 50, 0L, 140L));

  FrameBuffer live, dark;
  MeasureFlags flags;
  MeasureCounters counters;
  std::uint32_t exposureStart = clock.GetTickCount();
  const auto readFrame = [&](bool darkFrame) {
    if (link.uploadSettings(state.camera) != LinkResult::Ok) return false;
    while (elapsedTicks(clock.GetTickCount(), exposureStart) <= plan.exposureMs) clock.idle();
    bool darkRequested = darkFrame;
    const FrameRead read = link.readFrameBidirectional(live, dark, darkRequested);
    link.pulseControl();
    exposureStart = clock.GetTickCount();
    return read.result == LinkResult::Ok;
  };

  if (plan.darkFrame) {
    // The telescope capped for one frame of the same exposure, then uncapped; the frame
    // before it only starts the exposure's timing.
    rig->sky->setCapped(true);
    const bool ok = readFrame(false) && readFrame(true);
    rig->sky->setCapped(false);
    if (!ok) {
      out.failure = "the dark frame was not read";
      return out;
    }
    flags.useDark = true;
  }

  // The first frame sets the automatic threshold, the second finds the star: "Track".
  Sky::Point reference;
  for (int frame = 0; frame < 2; ++frame) {
    if (!readFrame(false)) {
      out.failure = "the camera was lost";
      return out;
    }
    measureInto(live, dark, flags, state, counters);
  }
  if (state.starPixels < kMinStarPixels || state.starPixels > kMaxStarPixels) {
    out.failure = "no star to track";
    return out;
  }
  state.referenceX = static_cast<std::int16_t>(state.starX + state.windowLeft);
  state.referenceY = static_cast<std::int16_t>(state.starY + state.windowTop);
  reference = rig->sky->lastTruth().pointing;
  flags.tracking = true;
  const std::uint32_t trackingStart = clock.GetTickCount();

  while (elapsedTicks(clock.GetTickCount(), trackingStart) < plan.trackingSeconds * 1000) {
    if (!readFrame(false)) {
      out.failure = "the camera was lost";
      return out;
    }
    measureInto(live, dark, flags, state, counters);
    NightFrame f;
    f.truth = rig->sky->lastTruth();
    f.error = {f.truth.pointing.x - reference.x, f.truth.pointing.y - reference.y};
    f.measuredX = state.windowLeft + state.starX;
    f.measuredY = state.windowTop + state.starY;
    f.offsetX = static_cast<std::int16_t>(state.referenceX - f.measuredX);
    f.offsetY = static_cast<std::int16_t>(state.referenceY - f.measuredY);
    f.starPixels = state.starPixels;
    f.lost = state.starPixels < kMinStarPixels || state.starPixels > kMaxStarPixels;
    // The measurement truncates: the light's centre lies half a pixel past it on average.
    f.misMeasured =
        !f.lost && (std::abs(f.measuredX + 0.5 - f.truth.guideStar.x) > kMisMeasuredPixels ||
                    std::abs(f.measuredY + 0.5 - f.truth.guideStar.y) > kMisMeasuredPixels);
    out.frames.push_back(f);

    if (plan.guide) {
      const auto dX = static_cast<std::int16_t>(f.offsetX);
      const auto dY = static_cast<std::int16_t>(f.offsetY);
      sendCorrection(serial, computeCorrection(dX, dY, params, plan.invert, plan.invert));
      // The program's event loop hands the mount what arrived; a bounded wait for the four
      // bytes to cross the pseudo-terminal.
      std::uint64_t got = 0;
      for (int tries = 0; tries < 2000 && got < 4; ++tries) {
        got += static_cast<std::uint64_t>(rig->mount->poll());
        if (got < 4) usleep(500);
      }
      out.bytesToMount += got;
      if (got != 4) {
        out.failure = "the correction bytes did not reach the mount";
        return out;
      }
    }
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
