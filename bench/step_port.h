// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/port_io.h"
#include "platform/recording_port.h"

namespace astreval::stepbench {

// The camera port of the benchmark's screen. Live, it passes every access to the simulated
// camera, counting them, and records them while asked to. Replaying, it answers every read
// from a recorded step and notes every access in a log, which is compared with the
// recording after the step, outside its timing: the same accesses, in the same order, with
// the same values written. Replaying costs a bound check, a store and (for a read) a load
// an access, with no chain of work from one access to the next, so that what is taken out
// for it stays small beside the program's work and does not hide any of it.
//
// The screen is given this port as the program's entry point gives it the simulated camera
// or the ppdev port, so the frame transfers are compiled for it and call it directly. Its
// read and write are compiled in a file of their own (step_port.cpp), as the real ports are:
// the transfers gain no more from it than they gain from those.
class StepPort final : public PortIo {
 public:
  explicit StepPort(PortIo& camera) : camera_(camera) {}
  std::uint8_t read(std::uint16_t address) override;
  void write(std::uint16_t address, std::uint8_t value) override;

  void record(bool on) {
    recording_ = on;
    if (on) {
      trace_.clear();
      recorded_.clear();
      answers_.clear();
    } else {
      size_ = recorded_.size();
      seen_.assign(size_, 0);
    }
  }
  // Replaying from the recording's start; false: live again. checkReplay() then tells
  // whether the replay made the recording's accesses.
  void replay(bool on) {
    replaying_ = on;
    if (on) {
      position_ = 0;
      strays_ = 0;
    }
  }
  void checkReplay() {
    if (strays_ != 0 || position_ != size_ || seen_ != recorded_) ++badReplays_;
  }
  // Every replay so far made exactly the recorded accesses.
  bool replaysWhole() const { return badReplays_ == 0; }
  std::uint64_t accesses() const { return accesses_; }
  const Trace& trace() const { return trace_; }

 private:
  static constexpr std::uint32_t kWritten = 1u << 24;
  std::uint8_t stray();
  // Out of line, so that the replaying path stays a few instructions.
  std::uint8_t liveRead(std::uint16_t address);
  void liveWrite(std::uint16_t address, std::uint8_t value);

  PortIo& camera_;
  std::uint64_t accesses_ = 0;  // live ones; a replay makes the recording's again
  bool recording_ = false;
  bool replaying_ = false;
  Trace trace_;
  std::vector<std::uint32_t> recorded_;  // every access: a read's address, a write's too
  std::vector<std::uint8_t> answers_;    // what each recorded read returned
  std::vector<std::uint32_t> seen_;      // the replay's accesses, as recorded_
  std::size_t size_ = 0;                 // of the recording
  std::size_t position_ = 0;
  std::uint64_t strays_ = 0;  // accesses past the recording's end
  std::uint64_t badReplays_ = 0;
};

}  // namespace astreval::stepbench
