// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/frame_source.h"
#include "measure/frame_buffer.h"
#include "platform/tick_clock.h"

namespace astreval {

// --replay=DIR: the frames a recording left in DIR become the camera, in the order of
// their names. At the recorded cadence a frame is handed over once as much time has
// passed since the first one was taken as passed between them when they were recorded
// (their TICKMS cards); at full speed, at every step. After the last frame the source has
// nothing more: the cycle goes on waiting, the mount gets nothing, and errors hears once
// that the replay ended.
class ReplaySource final : public FrameSource {
 public:
  enum class Speed { Recorded, Max };
  // clock and errors outlive the source.
  ReplaySource(std::string dir, Speed speed, TickClock& clock, std::FILE* errors);

  bool start() override;  // false when DIR holds no frame
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double) override { return LinkResult::Ok; }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override {}

  std::size_t frameCount() const { return files_.size(); }
  std::size_t framesTaken() const { return next_; }

 private:
  std::string dir_;
  Speed speed_;
  TickClock& clock_;
  std::FILE* errors_;
  std::vector<std::string> files_;
  std::size_t next_ = 0;
  bool started_ = false;
  std::uint32_t replayStart_ = 0;    // ms, our clock when the first frame was taken
  std::uint32_t recordedStart_ = 0;  // ms, the first frame's TICKMS
  bool endSaid_ = false;
  // The next frame, read ahead of its time at the recorded cadence.
  bool staged_ = false;
  FrameBuffer stagedFrame_;
  std::uint32_t stagedTick_ = 0;
};

}  // namespace astreval
