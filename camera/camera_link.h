#pragma once

#include <cstdint>

#include "camera/camera_settings.h"
#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"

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
  CameraLink(PortIo& port, TickClock& clock);  // both outlive the link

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

 private:
  PortIo& port_;
  TickClock& clock_;
};

}  // namespace astreval
