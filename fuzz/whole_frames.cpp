// SPDX-License-Identifier: GPL-3.0-or-later
// The camera link to the end of a frame: detection, the port-mode probe, the settings upload
// and one whole frame in either transfer mode, from a port that plays the input back and then
// a camera that answers for ever. Besides what frame_link_run.h checks: the camera is found
// and never lost, every pixel is stored, a pending dark request is served by the frame and
// the dark frame is that frame, the frame ends on the control lines the camera expects, and
// every stored pixel is the level the camera sent, decoded again here from the port's reads
// during the frame.
// Slow on purpose: a whole frame is 115,000 port reads (bidirectional) or 230,000
// (unidirectional) through the link's instrumented loop, 3 to 10 ms a run, so this target
// runs about a hundred times a second; frames cut short, at thousands a second, are
// fuzz/frame_readers.cpp's.
//
// Input: byte 0 is what the camera's lines read besides its handshake lines once the input
// is used up, byte 1 the options (bit 0 bidirectional frame, bit 1 dark frame pending, bit 3
// the frame mode comes from the probe), byte 2 how many 4 ms steps before the tick count
// wraps the run starts. Every later byte is one port read, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/frame_link_run.h"

namespace {

using namespace astreval;
using namespace astreval::fuzzing;

// A camera that answers from the first read after the input takes up to 3 reads a pixel for
// a whole frame, and the probe's reply adds a few hundred. Far more means a wait that does
// not end.
constexpr std::uint64_t kFrameReadsCap = 3 * std::uint64_t{FrameBuffer::kPixels} + 10'000;

// The port's reads during one frame, taken in the camera's handshakes. Here and in the
// decoders below, not instrumented for coverage: they loop over a frame's worth of reads,
// and their branches say nothing about the link.
class FrameLog {
 public:
  FrameLog(const std::uint16_t* reads, std::size_t size) : reads_(reads), size_(size) {}

  // One wait on a handshake line: reads of one register until the line has the level
  // wanted; the last of them.
  [[clang::no_sanitize("coverage")]] std::uint8_t handshake(bool status, bool high) {
    const std::uint8_t line = status ? lpt::kStatusHandshake : lpt::kDataHandshake;
    for (;;) {
      const std::uint8_t value = next(status, "a handshake polled another register");
      if (((value & line) != 0) == high) return value;
    }
  }

  [[clang::no_sanitize("coverage")]] std::uint8_t single(bool status) {
    return next(status, "a pixel's second byte not on status");
  }
  bool finished() const { return next_ == size_; }

 private:
  [[clang::no_sanitize("coverage")]] std::uint8_t next(bool status, const char* what) {
    require(next_ < size_, "the frame ended inside a handshake");
    const std::uint16_t entry = reads_[next_++];
    require(((entry & FuzzPort::kLoggedStatus) != 0) == status, what);
    return static_cast<std::uint8_t>(entry & 0xFF);
  }

  const std::uint16_t* reads_;
  std::size_t size_;
  std::size_t next_ = 0;
};

constexpr std::uint8_t level(unsigned code) {
  return static_cast<std::uint8_t>(63 - code);  // the camera sends 63 minus the level
}

// The frame command and its mode byte, each acknowledged on status high.
[[clang::no_sanitize("coverage")]] void commandAndMode(FrameLog& log) {
  log.handshake(true, true);
  log.handshake(true, true);
}

// Bidirectional: after a high and a low on status, the camera's edges come on the data
// handshake line, high and low in turn, each followed by one status read; an edge brings two
// pixels, the left one's code on status 7..3 and data 7, the right one's on data 6..1.
// Edges come from the bottom right, right to left, rows upwards.
[[clang::no_sanitize("coverage")]] void decodeBidirectional(FrameLog& log, FrameBuffer& frame) {
  commandAndMode(log);
  log.handshake(true, true);
  log.handshake(true, false);
  bool high = true;
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    for (int x = FrameBuffer::kColumns - 2; x >= 0; x -= 2) {
      const std::uint8_t data = log.handshake(false, high);
      const std::uint8_t status = log.single(true);
      high = !high;
      frame.row(r)[x + 1] = level((data & 0x7E) >> 1);
      frame.row(r)[x] = level((status & 0xF8) >> 2 | data >> 7);
    }
  }
}

// Unidirectional: nibbles on status 7..4, one per handshake on the status line, high and
// low in turn; six nibbles are 24 bits, four 6-bit codes, most significant first, for four
// pixels from right to left. Pixels come from the bottom right, rows upwards.
[[clang::no_sanitize("coverage")]] void decodeUnidirectional(FrameLog& log, FrameBuffer& frame) {
  commandAndMode(log);
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    for (int x = FrameBuffer::kColumns - 1; x >= 0; x -= 4) {
      std::uint32_t bits = 0;
      for (int n = 0; n < 6; ++n) bits = bits << 4 | log.handshake(true, n % 2 == 0) >> 4;
      for (int p = 0; p < 4; ++p) frame.row(r)[x - p] = level((bits >> (18 - 6 * p)) & 0x3F);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 3;
  const auto header = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::uint8_t after = header(0);
  const std::uint8_t flags = header(1);
  RunOptions options;
  options.bidirectional = flags & 0x01;
  options.darkPending = flags & 0x02;
  options.modeFromProbe = flags & 0x08;
  options.start = 0u - std::uint32_t{header(2)} * 4u;
  const std::uint8_t* reads = size > kHeader ? data + kHeader : data;
  const std::size_t readCount = size > kHeader ? size - kHeader : 0;

  FuzzPort port(reads, readCount, after, UINT64_MAX, kFrameReadsCap);
  TestTickClock clock(options.start, 1);
  // Made once and refilled by runLink: a new buffer at every run costs more than the run.
  static FrameBuffer live;
  static FrameBuffer dark;
  static FrameBuffer sent;
  // Every read after the input is capped, so this many always fit.
  static std::vector<std::uint16_t> frameReads;
  frameReads.resize(std::max<std::size_t>(frameReads.size(), readCount + kFrameReadsCap));
  const LinkRun run =
      runLink(port, clock, options, live, dark, frameReads.data(), frameReads.size());

  if (run.detectionInputReads <= 190) require(run.detected, "an answering camera not found");
  // A camera that answers is never lost: a lost poll needs a bound's worth of clock checks
  // without an answer.
  if (readCount < kInputThatCannotLose) {
    require(run.frameRead && run.outcome == LinkResult::Ok, "an answering camera reported lost");
  }
  if (run.frameRead && run.outcome == LinkResult::Ok) {
    // A bidirectional frame releases the port; a unidirectional one leaves the nibble
    // handshake low for the pulse that follows.
    require(port.lastControl() ==
                (run.bidirectionalFrame ? lpt::kControlRelease : lpt::kControlNibbleLow),
            "the frame did not end as the camera expects");
    FrameLog log(frameReads.data(), port.logged());
    std::memset(sent.data(), kUnwritten, FrameBuffer::kPixels);
    if (run.bidirectionalFrame) {
      decodeBidirectional(log, sent);
    } else {
      decodeUnidirectional(log, sent);
    }
    require(log.finished(), "the port was read after the frame's last pixel");
    require(std::memcmp(sent.data(), live.data(), FrameBuffer::kPixels) == 0,
            "a pixel stored is not the level the camera sent");
  }

  checkRun(run, port, clock, options, readCount, live, dark);
  return 0;
}
