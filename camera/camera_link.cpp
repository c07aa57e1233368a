// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/camera_link.h"

#include "camera/lpt_registers.h"

namespace astreval {

using namespace lpt;
using transfer::kPollLost;
using transfer::poll;

namespace {

// Takes the dark frame when one is asked for, and returns whether it did; both frame readers pass
// that on in their result. The request is cleared as it is served, so one request copies one
// frame. The caller must hand over live only after a complete transfer.
bool darkStep(const FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  if (!darkRequested) return false;
  darkRequested = false;
  dark = live;
  return true;
}

// The false says that no dark frame was taken, which holds at each early return of the two
// readers, since darkStep runs last.
constexpr FrameRead kFrameLost{LinkResult::Lost, false};

}  // namespace

CameraLink::CameraLink(CameraPort port, TickClock& clock)
    : port_(*port), transfers_(port.transfers()), clock_(clock) {}

// The pauses go through clock_, so a test clock can make them cost no real time.
void CameraLink::busyCount(BusyCount count) {
  switch (count) {
    case BusyCount::Reset:
      clock_.pause(kResetPause);
      break;
    case BusyCount::Probe:
      clock_.pause(kProbePause);
      break;
    case BusyCount::Short:
      clock_.pause(kShortPause);
      break;
  }
}

// Each control level is held for a reset pause before the next is written, and the lines end idle.
// No status is read, so this cannot tell whether a camera answered.
void CameraLink::resetCamera() {
  port_.write(kControlPort, kControlResetStart);
  port_.write(kDataPort, kResetData);
  busyCount(BusyCount::Reset);
  port_.write(kControlPort, kControlPulse);
  busyCount(BusyCount::Reset);
  port_.write(kControlPort, kControlIdle);
  busyCount(BusyCount::Reset);
}

// Looks for a status port that keeps changing after a reset. Every sample is taken, with no early
// exit: at more than 2 ms each, 100 samples last about 300 ms. Four changes give false, five give
// true.
bool CameraLink::detectCamera() {
  constexpr int kSamples = 100;
  constexpr int kChangesForCamera = 5;
  constexpr std::int32_t kSampleTicks = 2;  // a sample lasts until more than 2 ms passed

  resetCamera();
  port_.write(kControlPort, kControlResetStart);
  port_.write(kControlPort, kControlPulse);
  port_.write(kControlPort, kControlIdle);
  int changes = 0;
  for (int sample = 0; sample < kSamples; ++sample) {
    const std::uint8_t before = port_.read(kStatusPort);
    const std::uint32_t since = clock_.GetTickCount();
    while (elapsedTicks(clock_.GetTickCount(), since) <= kSampleTicks) clock_.idle();
    // The whole status byte is compared, so a change in any bit counts, but one that has reverted
    // by the second read does not.
    if (port_.read(kStatusPort) != before) ++changes;
  }
  return changes >= kChangesForCamera;
}

// Waits for the handshake bit alone to be set (high) or clear, and turns a poll that gave up into
// Lost.
LinkResult CameraLink::waitHandshake(bool high) {
  const std::uint8_t wanted = high ? kStatusHandshake : 0;
  return poll(port_, clock_, kStatusPort, kStatusHandshake, wanted) == kPollLost ? LinkResult::Lost
                                                                                 : LinkResult::Ok;
}

// The value must be on the data port before the control write announces it. The lines return to
// idle only once the handshake has risen; on Lost they stay as they were.
LinkResult CameraLink::sendByte(std::uint8_t value) {
  port_.write(kDataPort, value);
  port_.write(kControlPort, kControlByteOut);
  if (waitHandshake(true) == LinkResult::Lost) return LinkResult::Lost;
  port_.write(kControlPort, kControlIdle);
  return LinkResult::Ok;
}

void CameraLink::shortDelay() {
  busyCount(BusyCount::Short);
}

// There is no pause after the idle write, so a caller that needs the idle level held adds its own,
// as probePortMode does.
void CameraLink::pulseControl() {
  port_.write(kControlPort, kControlPulse);
  shortDelay();
  port_.write(kControlPort, kControlIdle);
}

ProbeResult CameraLink::probePortMode() {
  constexpr ProbeResult kProbeLost{LinkResult::Lost, false};

  pulseControl();
  shortDelay();
  ProbeResult probe;
  if (sendByte(kCommandPortMode) == LinkResult::Lost) return kProbeLost;
  if (sendByte(kPortModeQuery) == LinkResult::Lost) return kProbeLost;
  port_.write(kControlPort, kControlProbeLow);
  if (waitHandshake(true) == LinkResult::Lost) return kProbeLost;
  busyCount(BusyCount::Probe);
  port_.write(kControlPort, kControlProbeHigh);
  if (waitHandshake(false) == LinkResult::Lost) return kProbeLost;
  port_.write(kControlPort, kControlProbeLow);
  // Stops at the first byte with the handshake bit set. If none has it, the last byte read is
  // judged instead, and running out of reads is not reported as Lost.
  std::uint8_t reply = 0;
  for (int read = 0; read < kProbeReplyReads; ++read) {
    reply = port_.read(kDataPort);
    if (reply & kDataHandshake) break;
  }
  probe.bidirectional = reply == kReplyBidirectional;
  port_.write(kControlPort, kControlRelease);
  pulseControl();
  return probe;
}

LinkResult CameraLink::uploadSettings(const CameraSettings& settings) {
  // Only the low byte is sent: 300 (0x12C) goes out as 44 (0x2C).
  const auto low = [](std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); };
  const std::uint8_t pairs[][2] = {
      {kCommandBrightness, low(settings.brightness)},
      {kCommandLines, low(settings.lines)},
      {kCommandPixelsPerLine, low(settings.pixelsPerLine)},
      {kCommandTop, low(settings.top)},
      {kCommandLeft, low(settings.left)},
      {kCommandContrast, low(settings.contrast)},
      {kCommandWhiteBalance, low(settings.whiteBalance)},
  };
  // Each command byte is followed by its value. A loss part way stops the upload, with the earlier
  // pairs already sent.
  for (const auto& pair : pairs) {
    if (sendByte(pair[0]) == LinkResult::Lost) return LinkResult::Lost;
    if (sendByte(pair[1]) == LinkResult::Lost) return LinkResult::Lost;
  }
  return LinkResult::Ok;
}

// A frame cut short by a lost camera leaves live partly rewritten and a dark request
// pending: the dark frame is only ever taken from a whole frame.
FrameRead CameraLink::readFrameBidirectional(FrameBuffer& live, FrameBuffer& dark,
                                             bool& darkRequested) {
  if (sendByte(kCommandFrame) == LinkResult::Lost) return kFrameLost;
  if (sendByte(kFrameBidirectional) == LinkResult::Lost) return kFrameLost;
  // The handshake must be seen high and then low before the transfer starts, and the transfer
  // begins with the lines at kControlWordLow.
  port_.write(kControlPort, kControlWordHigh);
  port_.write(kControlPort, kControlWordLow);
  if (waitHandshake(true) == LinkResult::Lost) return kFrameLost;
  port_.write(kControlPort, kControlWordHigh);
  if (waitHandshake(false) == LinkResult::Lost) return kFrameLost;
  port_.write(kControlPort, kControlWordLow);

  // A frame cut short leaves live with the rows that came.
  if (!transfers_.bidirectional(port_, clock_, live)) return kFrameLost;
  port_.write(kControlPort, kControlRelease);
  return {LinkResult::Ok, darkStep(live, dark, darkRequested)};
}

FrameRead CameraLink::readFrameUnidirectional(FrameBuffer& live, FrameBuffer& dark,
                                              bool& darkRequested) {
  if (sendByte(kCommandFrame) == LinkResult::Lost) return kFrameLost;
  if (sendByte(kFrameUnidirectional) == LinkResult::Lost) return kFrameLost;
  // Unlike the bidirectional read, no handshake is awaited here between the mode byte and the
  // transfer.
  port_.write(kControlPort, kControlNibbleLow);

  if (!transfers_.unidirectional(port_, clock_, live)) return kFrameLost;
  // No control write after the last pixel: the pulse that follows the frame comes next.
  return {LinkResult::Ok, darkStep(live, dark, darkRequested)};
}

}  // namespace astreval
