// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "camera/frame_source.h"
#include "measure/frame_buffer.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"

namespace astreval {

struct FitsFrameRead;

// --replay=DIR: the 320 x 240 frames of bytes in DIR (a recording of ours, or frames made
// elsewhere) become the camera, in the order of their names. At full speed a frame is
// handed over at every step. At the recorded cadence a frame is handed over once as much
// time has passed since the first one as passed between them when they were taken, by
// their clock:
//   - TICKMS, our recorder's clock, when the frame and the one before both have it;
//   - else DATE-OBS (start of the exposure) plus EXPTIME, when both frames have DATE-OBS;
//   - else the frame is handed over its EXPTIME after the frame before (at the cycle's
//     next step without one), and the frames after it are timed from it.
// No wait lasts longer than kLongestWaitMs: a frame whose clock jumps further ahead (or
// back) of the one before is said in one line and handed over as a frame with no clock.
// Each frame brings its own exposure time (EXPTIME) to the cycle. After the last frame
// the source has nothing more: the cycle goes on waiting, the mount gets nothing, and
// errors hears once that the replay ended, with the number of frames replayed.
class ReplaySource final : public FrameSource {
 public:
  enum class Speed { Recorded, Max };
  // The longest a frame is waited for after the one before, ms. Recorded frames come an
  // exposure apart (the panel's longest is 63 s), so a gap of twice that is a pause in the
  // recording or a clock that jumped: a replay does not sit silent through it.
  static constexpr std::int64_t kLongestWaitMs = 120'000;

  // clock and errors outlive the source.
  ReplaySource(std::string dir, Speed speed, TickClock& clock, ErrorReport errors);

  bool start() override;  // false when DIR holds no frame
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double) override { return LinkResult::Ok; }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override {}

  std::size_t fileCount() const { return files_.size(); }
  std::size_t framesReplayed() const { return replayed_; }
  std::size_t filesPassedOver() const { return passedOver_; }

 private:
  // When a frame was taken, by one of its clocks.
  struct Stamp {
    enum class Kind { None, Tick, Date } kind = Kind::None;
    std::uint32_t tickMs = 0;  // TICKMS
    double dateMs = 0.0;       // DATE-OBS + EXPTIME, ms since 1970
  };
  static Stamp stampOf(const FitsFrameRead& read);
  static std::int64_t msBetween(const Stamp& later, const Stamp& earlier);

  void stage();  // reads the next frame, and when it is due
  void sayOnce(const std::string& key, const std::string& line);

  std::string dir_;
  Speed speed_;
  TickClock& clock_;
  ErrorReport errors_;
  std::vector<std::string> files_;
  std::size_t next_ = 0;
  std::size_t replayed_ = 0;
  std::size_t passedOver_ = 0;
  bool endSaid_ = false;
  std::set<std::string> said_;  // what is said once per replay

  // The frame before: when it was handed over on our clock, and its stamp.
  bool started_ = false;
  std::uint32_t lastHandedAt_ = 0;
  Stamp lastStamp_;
  // The frame the timing runs from (the first, or the last one that had no clock).
  std::uint32_t anchorAt_ = 0;  // ms, our clock when it was handed over
  Stamp anchorStamp_;

  // The next frame, read ahead of its time at the recorded cadence.
  bool staged_ = false;
  FrameBuffer stagedFrame_;
  Stamp stagedStamp_;
  double stagedExposureMs_ = 0.0;  // 0: the file gives none
  std::uint32_t stagedDue_ = 0;    // ms, our clock
  bool stagedAnchors_ = false;     // the timing runs from it once it is handed over
};

}  // namespace astreval
