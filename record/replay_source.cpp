// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/replay_source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "record/fits_frame.h"

namespace astreval {

ReplaySource::ReplaySource(std::string dir, Speed speed, TickClock& clock, std::FILE* errors)
    : dir_(std::move(dir)), speed_(speed), clock_(clock), errors_(errors) {}

bool ReplaySource::start() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".fits" && it->is_regular_file()) files_.push_back(p.string());
  }
  std::sort(files_.begin(), files_.end());
  if (files_.empty()) {
    std::fprintf(errors_, "astreval: no recorded frames to replay in %s%s%s\n", dir_.c_str(),
                 ec ? ": " : "", ec ? ec.message().c_str() : "");
    return false;
  }
  return true;
}

FrameTake ReplaySource::takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  // Files that are not frames are passed over, each with a line on errors.
  while (!staged_ && next_ < files_.size()) {
    const FitsFrameRead read = readFitsFrame(files_[next_], stagedFrame_);
    if (read.ok) {
      staged_ = true;
      stagedTick_ = read.tickMs;
    } else {
      std::fprintf(errors_, "astreval: replay passes over %s: %s\n", files_[next_].c_str(),
                   read.error.c_str());
      ++next_;
    }
  }
  if (!staged_) {
    if (!endSaid_) {
      endSaid_ = true;
      std::fprintf(errors_, "astreval: the replay of %s ended after %zu frames\n", dir_.c_str(),
                   files_.size());
    }
    return {FrameStatus::Pending, false};
  }
  const std::uint32_t now = clock_.GetTickCount();
  if (!started_) {
    started_ = true;
    replayStart_ = now;
    recordedStart_ = stagedTick_;
  } else if (speed_ == Speed::Recorded) {
    // Wrapping 32-bit differences on both clocks.
    const std::uint32_t due = stagedTick_ - recordedStart_;
    if (static_cast<std::int32_t>((now - replayStart_) - due) < 0)
      return {FrameStatus::Pending, false};
  }
  live = stagedFrame_;
  staged_ = false;
  ++next_;
  FrameTake take;
  if (darkRequested) {
    dark = live;
    darkRequested = false;
    take.darkServed = true;
  }
  return take;
}

}  // namespace astreval
