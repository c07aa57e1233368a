// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "camera/camera_link.h"
#include "camera/frame_source.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"

namespace astreval {

// The QuickCam on the parallel port: the camera link, access for access. The port-mode
// probe's answer goes to ProgramState::bidirectional, which picks the frame reader.
class ParallelPortSource final : public FrameSource {
 public:
  // All three outlive the source.
  ParallelPortSource(CameraPort port, TickClock& clock, ProgramState& state);

  bool start() override;  // detectCamera, then probePortMode
  std::optional<StartUpBox> startUpBox() const override;
  LinkResult prepare(const CameraSettings& settings, double exposureMs) override;
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override;  // pulseControl

 private:
  CameraLink link_;
  ProgramState& state_;
};

}  // namespace astreval
