// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "camera/camera_link.h"
#include "camera/frame_source.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"

namespace astreval {

// The QuickCam on the parallel port: the camera link, access for access. The port-mode
// probe's answer is kept here and picks the frame reader.
class ParallelPortSource final : public FrameSource {
 public:
  // Both outlive the source.
  ParallelPortSource(CameraPort port, TickClock& clock);

  bool start() override;  // detectCamera, then probePortMode
  std::optional<StartUpBox> startUpBox() const override;
  LinkResult prepare(const CameraSettings& settings, double exposureMs) override;
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override;  // pulseControl
  // The port mode the probe found at start(); false before, or without a camera.
  bool bidirectional() const { return bidirectional_; }

 private:
  CameraLink link_;
  bool bidirectional_ = false;
};

}  // namespace astreval
