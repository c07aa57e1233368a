// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "guiding/frame_observer.h"
#include "platform/error_report.h"

namespace astreval {

// --record=DIR: every shown frame as a FITS file DIR/frame_0000001.fits, numbered from 1
// in the order shown, with DATE-OBS (UTC, start of the exposure), EXPTIME, DATE (UTC,
// file written), INSTRUME, TELESCOP, IMAGETYP (a dark marked 'Dark Frame'), XBINNING and
// YBINNING, XPIXSZ and YPIXSZ (um) and FOCALLEN (mm) from the parameters, and the
// program's own cards: the tracking window origin, the star, the reference, the
// threshold, the offsets and what the correction sent (bytes and pulse lengths). A file
// is written beside its name and renamed over it, so a reader never sees half a frame.
// Frames are stored as measured (after the dark subtraction when it was on, DARKSUB).
// The guiding thread only copies the frame into a queue; a writer thread of the recorder
// writes the files, so a slow disk never holds up a correction. Should the disk fall
// behind by a whole queue, frames are left out rather than waited for, and counted.
// A folder that holds a recording already is continued from the frame after its highest
// number, and no frame is ever written over. One program records into a folder at a
// time: it holds DIR/astreval-recording.lock, and a second one is told so and records
// nothing.
class FrameRecorder final : public FrameObserver {
 public:
  static constexpr std::size_t kQueueLimit = 64;  // frames, about 5 MB
  static constexpr const char* kLockName = "astreval-recording.lock";

  // errors (normally stderr) hears once of a folder that cannot be written; the frames
  // are then not recorded and guiding goes on. It outlives the recorder.
  FrameRecorder(std::string dir, std::string creator, ErrorReport errors);
  // Writes what is still queued.
  ~FrameRecorder() override;
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  bool ok() const { return ok_; }
  // Returns once every frame shown so far is written (or given up).
  void finish();
  std::uint64_t written() const;
  // The file frame n (from 1) goes to.
  std::string pathOf(std::uint64_t n) const;
  // The number of this recording's first frame: 1 in a folder without frames.
  std::uint64_t firstNumber() const { return firstNumber_; }
  // What the INSTRUME and TELESCOP cards name: the camera the frames come from, and the
  // mount guided (the program knows no telescope's name). Without a mount name TELESCOP
  // names the serial line and protocol of the parameters.
  void setInstrument(std::string name);
  void setMountName(std::string name);

  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& frame) override;
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}

 private:
  // A shown frame, copied: what its file says.
  struct Job {
    FrameBuffer frame;
    std::chrono::system_clock::time_point shownAt;
    std::uint32_t tick;
    double exposureMs;
    std::uint64_t number;
    std::int16_t windowLeft, windowTop, starX, starY, referenceX, referenceY, starPixels;
    std::uint8_t threshold, maxLevel;
    bool darkSubtracted, tracking, starLost;
    std::optional<GuideCorrection> correction;
    bool darkFrame;
    double focalLengthMm;    // campar.dat's
    double pixelSizeUm;      // campar.dat's: a frame pixel's width and height
    std::string telescope;   // TELESCOP
    std::string instrument;  // INSTRUME
  };

  void fail(const std::string& why);
  void writeLoop();
  bool write(const Job& job);  // on the writer thread

  std::string dir_;
  std::string creator_;
  std::string instrument_;  // under mutex_, as mountName_
  std::string mountName_;
  ErrorReport errors_;  // also spoken to from the writer thread
  std::atomic<bool> ok_ = true;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t numbered_ = 0;  // the last number given, from the folder's highest
  std::uint64_t firstNumber_ = 1;
  int lockFd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

}  // namespace astreval
