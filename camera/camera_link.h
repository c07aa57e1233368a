// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>

#include "camera/frame_transfer.h"
#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"

namespace astreval {

// What an exchange with the camera came to. Lost: a poll of the camera's lines ran past
// its bound; the caller stops talking to the camera.
enum class LinkResult { Ok, Lost };

struct ProbeResult {
  LinkResult result = LinkResult::Ok;
  bool bidirectional = false;
};

struct FrameRead {
  LinkResult result = LinkResult::Ok;
  bool darkServed = false;  // a pending dark request was served by this frame
};

// The camera's protocol on the parallel port, through PortIo and TickClock only.
class CameraLink {
 public:
  // Both outlive the link; port must not be null. The frames are read with the transfers
  // compiled for the port's class, the rest of the protocol through PortIo.
  CameraLink(CameraPort port, TickClock& clock);

  void resetCamera();
  bool detectCamera();
  LinkResult waitHandshake(bool high);
  LinkResult sendByte(std::uint8_t value);
  void shortDelay();
  void pulseControl();
  ProbeResult probePortMode();
  LinkResult uploadSettings(const CameraSettings& settings);

  // Read one whole frame into live. When darkRequested is set, the frame is copied into
  // dark afterwards and the flag cleared.
  FrameRead readFrameBidirectional(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested);
  FrameRead readFrameUnidirectional(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested);

  // The camera's busy counts became fixed pauses. The counts were tuned on the PCs of their
  // day: a counting loop costs some 20 clock cycles per count, so 0.8 us a count on a 25 MHz
  // 386, the slowest machine it ran on. Each pause gives the camera at least that, so it
  // never gets less time than it had then; the reset and the probe run once per run, the
  // short delay once per frame, so the generous lengths cost nothing that shows.
  static constexpr std::chrono::microseconds kResetPause{80'000};  // count to 100000
  static constexpr std::chrono::microseconds kProbePause{16'000};  // count to 20000
  static constexpr std::chrono::microseconds kShortPause{80};      // count to 100

  // Every poll of the camera's lines gives up after this many milliseconds of the tick
  // clock; the camera is then lost. The clock is read (and idle() called) only once every
  // kReadsPerClockCheck reads, so the bound costs nothing while the camera answers.
  static constexpr std::int32_t kPollBoundMs = transfer::kPollBoundMs;
  static constexpr std::uint32_t kReadsPerClockCheck = transfer::kReadsPerClockCheck;

 private:
  enum class BusyCount { Reset, Probe, Short };
  void busyCount(BusyCount count);  // the one place where the protocol pauses

  PortIo& port_;
  const FrameTransfers& transfers_;  // compiled for port_'s class
  TickClock& clock_;
};

}  // namespace astreval
