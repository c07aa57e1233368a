// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/camera_link.h"

#include "camera/lpt_registers.h"

namespace astreval {

using namespace lpt;

namespace {

constexpr std::uint8_t kMaxLevel = 63;  // a stored pixel is 63 minus the 6-bit code

// What a poll of a line returns when the camera stopped answering; otherwise the poll
// returns the byte it read last (0..255), so that the value stays in a register.
constexpr int kPollLost = -1;

// The slow part of a poll, once the first read missed: reads on until the wanted level,
// and gives up when the camera has not answered for kPollBoundMs. The clock is read only
// every kReadsPerClockCheck reads, so the bound starts counting at the first check; a
// thousand reads take a millisecond or two on a real port, well inside the bound's slack.
[[gnu::noinline]] int keepPolling(PortIo& port, TickClock& clock, std::uint16_t address,
                                  std::uint8_t mask, std::uint8_t wanted) {
  std::uint32_t reads = 1;  // the caller's read
  bool timing = false;
  std::uint32_t since = 0;
  for (;;) {
    const std::uint8_t value = port.read(address);
    if ((value & mask) == wanted) return value;
    if (++reads == CameraLink::kReadsPerClockCheck) {
      reads = 0;
      const std::uint32_t now = clock.GetTickCount();
      if (!timing) {
        since = now;
        timing = true;
      } else if (elapsedTicks(now, since) > CameraLink::kPollBoundMs) {
        return kPollLost;
      }
      clock.idle();
    }
  }
}

// Reads address until (value & mask) == wanted and returns the last value read, or
// kPollLost when the camera stopped answering. The first read is inline: the frame readers
// call this once per handshake edge, and a camera that answers costs one read and one test.
[[gnu::always_inline]] inline int poll(PortIo& port, TickClock& clock, std::uint16_t address,
                                       std::uint8_t mask, std::uint8_t wanted) {
  const std::uint8_t value = port.read(address);
  return (value & mask) == wanted ? value : keepPolling(port, clock, address, mask, wanted);
}

// Bidirectional transfer: data bits 6..1 are the first code; status bits 7..3 and data
// bit 7 are the second.
constexpr std::uint8_t firstCode(std::uint8_t data) {
  return (data >> 1) & 0x3F;
}
constexpr std::uint8_t secondCode(std::uint8_t data, std::uint8_t status) {
  return static_cast<std::uint8_t>(((status >> 2) & 0x3E) | (data >> 7));
}

constexpr std::uint8_t stored(unsigned code) {
  return static_cast<std::uint8_t>(kMaxLevel - code);
}

// A bidirectional row is 160 handshake edges of two pixels each. Edge e of the row, counted
// from the left, brings the levels of columns 2e + 1 (data bits 6..1) and 2e (status bits
// 7..3 and data bit 7); the camera sends the rightmost edge first.
constexpr int kEdgesPerRow = FrameBuffer::kColumns / 2;

// The levels of edges from..159 of a bidirectional row, from the bytes they brought.
inline void storeLevels(std::uint8_t* row, const std::uint8_t* data, const std::uint8_t* status,
                        int from) {
  for (int e = from; e < kEdgesPerRow; ++e) {
    row[2 * e + 1] = stored(firstCode(data[e]));
    row[2 * e] = stored(secondCode(data[e], status[e]));
  }
}

bool darkStep(const FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  if (!darkRequested) return false;
  darkRequested = false;
  dark = live;
  return true;
}

constexpr FrameRead kFrameLost{LinkResult::Lost, false};

}  // namespace

CameraLink::CameraLink(PortIo& port, TickClock& clock) : port_(port), clock_(clock) {}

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

void CameraLink::resetCamera() {
  port_.write(kControlPort, kControlResetStart);
  port_.write(kDataPort, kResetData);
  busyCount(BusyCount::Reset);
  port_.write(kControlPort, kControlPulse);
  busyCount(BusyCount::Reset);
  port_.write(kControlPort, kControlIdle);
  busyCount(BusyCount::Reset);
}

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
    if (port_.read(kStatusPort) != before) ++changes;
  }
  return changes >= kChangesForCamera;
}

LinkResult CameraLink::waitHandshake(bool high) {
  const std::uint8_t wanted = high ? kStatusHandshake : 0;
  return poll(port_, clock_, kStatusPort, kStatusHandshake, wanted) == kPollLost ? LinkResult::Lost
                                                                                 : LinkResult::Ok;
}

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
  port_.write(kControlPort, kControlWordHigh);
  port_.write(kControlPort, kControlWordLow);
  if (waitHandshake(true) == LinkResult::Lost) return kFrameLost;
  port_.write(kControlPort, kControlWordHigh);
  if (waitHandshake(false) == LinkResult::Lost) return kFrameLost;
  port_.write(kControlPort, kControlWordLow);

  // The first code received lands at the bottom right; rows fill right to left, bottom up.
  // Each edge's data and status bytes are kept as they come and turned into levels once
  // the row is whole, so that no value has to be held across the port's calls. Locals,
  // because a port call may change any member.
  PortIo& port = port_;
  TickClock& clock = clock_;
  std::uint8_t data[kEdgesPerRow];
  std::uint8_t status[kEdgesPerRow];
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    std::uint8_t* const row = live.row(r);
    for (int e = kEdgesPerRow - 1; e > 0; e -= 2) {  // two edges, four pixels
      int value = poll(port, clock, kDataPort, kDataHandshake, kDataHandshake);
      if (value == kPollLost) {
        storeLevels(row, data, status, e + 1);  // the edges this row brought
        return kFrameLost;
      }
      data[e] = static_cast<std::uint8_t>(value);
      status[e] = port.read(kStatusPort);
      port.write(kControlPort, kControlWordHigh);

      value = poll(port, clock, kDataPort, kDataHandshake, 0);
      if (value == kPollLost) {
        storeLevels(row, data, status, e);
        return kFrameLost;
      }
      data[e - 1] = static_cast<std::uint8_t>(value);
      status[e - 1] = port.read(kStatusPort);
      port.write(kControlPort, kControlWordLow);
    }
    storeLevels(row, data, status, 0);
  }
  port_.write(kControlPort, kControlRelease);
  return {LinkResult::Ok, darkStep(live, dark, darkRequested)};
}

FrameRead CameraLink::readFrameUnidirectional(FrameBuffer& live, FrameBuffer& dark,
                                              bool& darkRequested) {
  if (sendByte(kCommandFrame) == LinkResult::Lost) return kFrameLost;
  if (sendByte(kFrameUnidirectional) == LinkResult::Lost) return kFrameLost;
  port_.write(kControlPort, kControlNibbleLow);

  // One handshake pair: a nibble on status 7..4 while the camera's line is high, then one
  // while it is low. Locals, because a port call may change any member.
  std::uint8_t a[3];
  std::uint8_t b[3];
  PortIo& port = port_;
  TickClock& clock = clock_;
  const auto pair = [&](int k) {
    int status = poll(port, clock, kStatusPort, kStatusHandshake, kStatusHandshake);
    if (status == kPollLost) return false;
    port.write(kControlPort, kControlNibbleHigh);
    a[k] = static_cast<std::uint8_t>(status >> 4);
    status = poll(port, clock, kStatusPort, kStatusHandshake, 0);
    if (status == kPollLost) return false;
    port.write(kControlPort, kControlNibbleLow);
    b[k] = static_cast<std::uint8_t>(status >> 4);
    return true;
  };

  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    std::uint8_t* const row = live.row(r);
    // Three pairs, six nibbles, 24 bits: four codes, most significant bit first.
    for (int c = FrameBuffer::kColumns - 1; c > 0; c -= 4) {
      if (!pair(0) || !pair(1) || !pair(2)) return kFrameLost;
      row[c] = stored((a[0] << 2) | (b[0] >> 2));
      row[c - 1] = stored(((b[0] & 3) << 4) | a[1]);
      row[c - 2] = stored((b[1] << 2) | (a[2] >> 2));
      row[c - 3] = stored(((a[2] & 3) << 4) | b[2]);
    }
  }
  // No control write after the last pixel: the pulse that follows the frame comes next.
  return {LinkResult::Ok, darkStep(live, dark, darkRequested)};
}

}  // namespace astreval
