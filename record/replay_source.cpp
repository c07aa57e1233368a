// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/replay_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "record/fits_frame.h"

namespace astreval {

namespace {

// Plays a directory of recorded FITS frames back as camera frames. start lists and sorts the
// files; stage then reads one frame ahead and works out the tick at which it is due, and takeFrame
// holds it until that tick, copies it out and keeps its time and stamp for timing the next. start
// has to run first, since with files_ empty takeFrame reports the end of the replay at once.
std::string seconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", ms / 1000.0);
  return text;
}

}  // namespace

ReplaySource::ReplaySource(std::string dir, Speed speed, TickClock& clock, ErrorReport errors)
    : dir_(std::move(dir)), speed_(speed), clock_(clock), errors_(std::move(errors)) {}

bool ReplaySource::start() {
  std::error_code ec;
  // A listing that fails partway keeps the files found so far; the error is reported only when
  // there are none.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".fits" && it->is_regular_file()) files_.push_back(p.string());
  }
  // Directory order is unspecified. Names compare as text, so frame10 comes before frame2 unless
  // the numbers are zero-padded.
  std::sort(files_.begin(), files_.end());
  if (files_.empty()) {
    errors_("no recorded frames to replay in " + dir_ + (ec ? ": " + ec.message() : ""));
    return false;
  }
  return true;
}

ReplaySource::Stamp ReplaySource::stampOf(const FitsFrameRead& read) {
  Stamp s;
  if (read.tickMs) {
    s.kind = Stamp::Kind::Tick;
    s.tickMs = *read.tickMs;
  } else if (read.startMs) {
    // The end of the exposure, as TICKMS is the moment the frame was shown.
    s.kind = Stamp::Kind::Date;
    s.dateMs = *read.startMs + read.exposureS.value_or(0.0) * 1000.0;
  }
  return s;
}

std::int64_t ReplaySource::msBetween(const Stamp& later, const Stamp& earlier) {
  // Both stamps must be of the same kind, as only the later one's is looked at.
  if (later.kind == Stamp::Kind::Tick) return elapsedTicks(later.tickMs, earlier.tickMs);
  const double ms = later.dateMs - earlier.dateMs;
  // Beyond a year either way is as good as infinitely far for a wait.
  constexpr double kFar = 365.0 * 86'400'000.0;
  return std::llround(std::clamp(ms, -kFar, kFar));
}

// The key names the cause, not the file, so later files with the same trouble stay silent.
void ReplaySource::sayOnce(const std::string& key, const std::string& line) {
  if (!said_.insert(key).second) return;
  errors_(line);
}

void ReplaySource::stage() {
  // Files that are not frames are passed over, each with a line on errors.
  FitsFrameRead read;
  while (!staged_ && next_ < files_.size()) {
    read = readFitsFrame(files_[next_], stagedFrame_);
    if (read.ok) {
      staged_ = true;
    } else {
      errors_("replay passes over " + files_[next_] + ": " + read.error);
      ++passedOver_;
      ++next_;
    }
  }
  if (!staged_) return;
  // next_ still points at the staged file; takeFrame moves it on at the handover.
  const std::string& file = files_[next_];
  for (const FitsFrameRead::CardNote& note : read.notes)
    sayOnce("card " + note.card, "replay: " + file + ": " + note.text);
  stagedStamp_ = stampOf(read);
  stagedExposureMs_ = read.exposureS.value_or(0.0) * 1000.0;
  stagedAnchors_ = false;
  stagedDue_ = 0;
  if (speed_ == Speed::Max) return;  // back to back: no clock matters

  if (stagedStamp_.kind == Stamp::Kind::Date) {
    sayOnce("no TICKMS", "replay: " + file +
                             " has no TICKMS card: it and the frames like it are replayed at the "
                             "pace of their DATE-OBS and EXPTIME cards");
  } else if (stagedStamp_.kind == Stamp::Kind::None) {
    sayOnce("no clock", "replay: " + file + " has no TICKMS or DATE-OBS card: it and the frames " +
                            "like it are replayed their EXPTIME after the frame before (at the " +
                            "cycle's next step without one)");
  }
  if (!started_) return;  // the first frame comes at once
  if (stagedStamp_.kind != Stamp::Kind::None && stagedStamp_.kind == lastStamp_.kind) {
    const std::int64_t gap = msBetween(stagedStamp_, lastStamp_);
    if (gap >= 0 && gap <= kLongestWaitMs) {
      // anchorStamp_ has the same kind as lastStamp_, because a change of kind makes a frame the
      // new anchor. Timing from the anchor keeps delays from adding up: with frames taken at 0,
      // 1000 and 2000 ms, a second one handed over at 1030 still leaves the third due at 2000.
      const std::int64_t sinceAnchor = msBetween(stagedStamp_, anchorStamp_);
      // The sum wraps as the tick count does: an anchor at 4294967000 plus 1000 ms is due at 704.
      stagedDue_ = anchorAt_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(sinceAnchor));
      return;
    }
    const char* card = stagedStamp_.kind == Stamp::Kind::Tick ? kTickCard : "DATE-OBS";
    errors_("replay: " + file + " was taken " + seconds(static_cast<double>(gap < 0 ? -gap : gap)) +
            (gap < 0 ? " before" : " after") + " the frame before it by its " + card +
            " card; it is replayed its exposure after that frame instead");
  }
  // No clock shared with the frame before: an exposure after it, and the timing runs from
  // this frame on.
  double wait = stagedExposureMs_;
  if (wait > static_cast<double>(kLongestWaitMs)) {
    errors_("replay: " + file + " has an exposure of " + seconds(wait) + "; it is replayed " +
            seconds(static_cast<double>(kLongestWaitMs)) + " after the frame before");
    wait = static_cast<double>(kLongestWaitMs);
  }
  // Handed over at 5000 with 2500 ms of exposure now staged, the due tick is 7500; with no
  // exposure the frame is due at once.
  stagedDue_ = lastHandedAt_ + static_cast<std::uint32_t>(std::llround(wait));
  stagedAnchors_ = true;
}

FrameTake ReplaySource::takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  // A frame that is not yet due stays staged, so asking again does not read its file again.
  if (!staged_) stage();
  if (!staged_) {
    if (!endSaid_) {
      endSaid_ = true;
      std::string passed;
      if (passedOver_ > 0) passed = " (" + std::to_string(passedOver_) + " files passed over)";
      errors_("the replay of " + dir_ + " ended after " + std::to_string(replayed_) + " frames" +
              passed);
    }
    return {FrameStatus::Pending, false};
  }
  // Taken after stage, so the time spent reading the file counts towards the wait.
  const std::uint32_t now = clock_.GetTickCount();
  // Wrapping 32-bit differences on our clock.
  if (started_ && speed_ == Speed::Recorded && elapsedTicks(now, stagedDue_) < 0)
    return {FrameStatus::Pending, false};
  if (!started_ || stagedAnchors_) {
    // The anchor is the actual handover, not stagedDue_, so a late anchor shifts the frames timed
    // from it equally.
    anchorAt_ = now;
    anchorStamp_ = stagedStamp_;
  }
  started_ = true;
  lastHandedAt_ = now;
  lastStamp_ = stagedStamp_;
  live = stagedFrame_;
  staged_ = false;
  ++next_;
  ++replayed_;
  FrameTake take;
  take.exposureMs = stagedExposureMs_;
  if (darkRequested) {
    dark = live;
    darkRequested = false;
    take.darkServed = true;
  }
  return take;
}

}  // namespace astreval
