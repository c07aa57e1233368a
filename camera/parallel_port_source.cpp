// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/parallel_port_source.h"

namespace astreval {

namespace {
const char* const kBidirectional = "Mode bidirectionnel";
const char* const kUnidirectional = "Mode unidirectionnel";
const char* const kCameraCaption = "Quickcam sur LPT1";
}  // namespace

ParallelPortSource::ParallelPortSource(CameraPort port, TickClock& clock) : link_(port, clock) {}

bool ParallelPortSource::start() {
  if (!link_.detectCamera()) return false;
  const ProbeResult probe = link_.probePortMode();
  if (probe.result == LinkResult::Lost) return false;  // reported as no camera at the first tick
  bidirectional_ = probe.bidirectional;
  return true;
}

std::optional<StartUpBox> ParallelPortSource::startUpBox() const {
  return StartUpBox{bidirectional_ ? kBidirectional : kUnidirectional, kCameraCaption};
}

LinkResult ParallelPortSource::prepare(const CameraSettings& settings, double /*exposureMs*/) {
  // The camera times a short exposure itself from the settings; a long one is the cycle's.
  return link_.uploadSettings(settings);
}

FrameTake ParallelPortSource::takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  const FrameRead read = bidirectional_ ? link_.readFrameBidirectional(live, dark, darkRequested)
                                        : link_.readFrameUnidirectional(live, dark, darkRequested);
  if (read.result == LinkResult::Lost) return {FrameStatus::Lost, false};
  return {FrameStatus::Ready, read.darkServed};
}

void ParallelPortSource::frameTaken() {
  link_.pulseControl();
}

}  // namespace astreval
