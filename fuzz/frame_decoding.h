// SPDX-License-Identifier: GPL-3.0-or-later
// A frame decoded again from the port's reads during it (FuzzPort's log), in the camera's
// handshakes, written from the protocol and not from the link, so that the two frame-reader
// targets can check every pixel the link stored, whole frames and frames cut short alike.
// Not instrumented for coverage: it loops over a frame's worth of reads, and its branches
// say nothing about the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/frame_link_run.h"

namespace astreval::fuzzing {

// The logged reads, taken one handshake at a time.
class FrameLog {
 public:
  FrameLog(const std::uint16_t* reads, std::size_t size) : reads_(reads), size_(size) {}

  // One wait on a handshake line: reads of one register until the line has the level
  // wanted. False when the reads ran out first (the camera was lost in this wait); value
  // is then left as it was.
  [[clang::no_sanitize("coverage")]] bool handshake(bool status, bool high, std::uint8_t& value) {
    const std::uint8_t line = status ? lpt::kStatusHandshake : lpt::kDataHandshake;
    while (next_ < size_) {
      const std::uint8_t read = next(status, "a handshake polled another register");
      if (((read & line) != 0) == high) {
        value = read;
        return true;
      }
    }
    return false;
  }

  // A read that is no wait: it comes whatever the lines are.
  [[clang::no_sanitize("coverage")]] std::uint8_t single(bool status) {
    require(next_ < size_, "an edge's status byte was never read");
    return next(status, "an edge's second byte not read on status");
  }

  bool finished() const { return next_ == size_; }

 private:
  [[clang::no_sanitize("coverage")]] std::uint8_t next(bool status, const char* what) {
    const std::uint16_t entry = reads_[next_++];
    require(((entry & FuzzPort::kLoggedStatus) != 0) == status, what);
    return static_cast<std::uint8_t>(entry & 0xFF);
  }

  const std::uint16_t* reads_;
  std::size_t size_;
  std::size_t next_ = 0;
};

constexpr std::uint8_t sentLevel(unsigned code) {
  return static_cast<std::uint8_t>(63 - code);  // the camera sends 63 minus the level
}

// Decodes into frame, from its last pixel backwards, the pixels whose handshakes all came;
// false when the reads ran out inside a handshake.
//
// Both modes start with the frame command and its mode byte, each acknowledged on status
// high. Bidirectional: then a high and a low on status; then the camera's edges come on the
// data handshake line, high and low in turn, each followed by one status read; an edge
// brings two pixels, the left one's code on status 7..3 and data 7, the right one's on data
// 6..1. Unidirectional: nibbles on status 7..4, one per handshake on the status line, high
// and low in turn; six nibbles are 24 bits, four 6-bit codes, most significant first, for
// four pixels from right to left. Pixels come from the bottom right, right to left, rows
// upwards.
[[clang::no_sanitize("coverage")]] inline bool decodeFrame(FrameLog& log, bool bidirectional,
                                                           FrameBuffer& frame) {
  std::uint8_t ack = 0;
  if (!log.handshake(true, true, ack) || !log.handshake(true, true, ack)) return false;
  if (bidirectional) {
    if (!log.handshake(true, true, ack) || !log.handshake(true, false, ack)) return false;
    bool high = true;
    for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
      for (int x = FrameBuffer::kColumns - 2; x >= 0; x -= 2) {
        std::uint8_t data = 0;
        if (!log.handshake(false, high, data)) return false;
        const std::uint8_t status = log.single(true);
        high = !high;
        frame.row(r)[x + 1] = sentLevel((data & 0x7E) >> 1);
        frame.row(r)[x] = sentLevel(((status & 0xF8) >> 2) | (data >> 7));
      }
    }
    return true;
  }
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    for (int x = FrameBuffer::kColumns - 1; x >= 0; x -= 4) {
      std::uint32_t bits = 0;
      for (int n = 0; n < 6; ++n) {
        std::uint8_t status = 0;
        if (!log.handshake(true, n % 2 == 0, status)) return false;
        bits = (bits << 4) | (status >> 4);
      }
      for (int p = 0; p < 4; ++p) frame.row(r)[x - p] = sentLevel((bits >> (18 - 6 * p)) & 0x3F);
    }
  }
  return true;
}

// After a frame read (run.frameRead): live holds exactly the pixels decoded from the port's
// reads, a whole frame ends with its last pixel's handshake, and a frame lost ends inside a
// wait on the camera. sent is scratch.
inline void checkPixelsAgainstReads(const LinkRun& run, const FuzzPort& port,
                                    const std::uint16_t* frameLog, const FrameBuffer& live,
                                    FrameBuffer& sent) {
  FrameLog log(frameLog, port.logged());
  std::memset(sent.data(), kUnwritten, FrameBuffer::kPixels);
  const bool whole = decodeFrame(log, run.bidirectionalFrame, sent);
  if (run.outcome == LinkResult::Ok) {
    require(whole, "a frame reported whole before its last handshake");
    require(log.finished(), "the port was read after the frame's last pixel");
  } else {
    require(!whole, "a frame lost after its last handshake");
  }
  require(std::memcmp(sent.data(), live.data(), FrameBuffer::kPixels) == 0,
          "the pixels stored are not the levels the camera sent");
}

}  // namespace astreval::fuzzing
