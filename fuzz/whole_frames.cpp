// SPDX-License-Identifier: GPL-3.0-or-later
// The camera link to the end of a frame: detection, the port-mode probe, the settings upload
// and one frame in either transfer mode, from a port that plays the input back and then a
// camera that answers for the whole frame, or stops answering at a read of the input's
// choosing anywhere in it, to its last handshake. Besides what frame_link_run.h checks: the
// camera is found and, while it answers, never lost; a whole frame stores every pixel, serves
// a pending dark request with a dark frame that is the frame, and ends on the control lines
// the camera expects; a frame lost even at its last handshake serves no dark request; and
// every stored pixel is the level the camera sent, decoded again from the port's reads
// during the frame (frame_decoding.h).
// Slow on purpose: a whole frame is at least 77,000 port reads (bidirectional) or 115,000
// (unidirectional) through the link's instrumented loop, 3 to 10 ms a run, so this target
// runs about a hundred times a second; frames cut short within their first rows, at
// thousands a second, are fuzz/frame_readers.cpp's.
//
// Input: byte 0 is what the camera's lines read besides its handshake lines once the input
// is used up, and what the port reads once the camera stopped; byte 1 the options (bit 0
// bidirectional frame, bit 1 dark frame pending, bit 2 the camera stops answering, bit 3 the
// frame mode comes from the probe, bits 4..7 the high bits of the number of answers); byte 2
// how many 4 ms steps before the tick count wraps the run starts; bytes 3 and 4 the number
// of answers' middle and low bytes: reads after the input that the camera answers, when it
// stops. Every later byte is one port read, in order.
#include <cstddef>
#include <cstdint>

#include "fuzz/frame_decoding.h"
#include "fuzz/frame_link_run.h"

namespace {

using namespace astreval;
using namespace astreval::fuzzing;

// A camera that answers from the first read after the input takes up to 3 reads a pixel for
// a whole frame, and the probe's reply adds a few hundred; one that stops adds a lost poll.
// Far more means a wait that does not end.
constexpr std::uint64_t kFrameReadsCap =
    3 * std::uint64_t{FrameBuffer::kPixels} + 10'000 + kLostPollReads;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 5;
  const auto header = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::uint8_t after = header(0);
  const std::uint8_t flags = header(1);
  const RunOptions options = runOptions(flags, header(2));
  const bool stops = flags & 0x04;
  const std::uint64_t answers =
      stops ? ((std::uint64_t{flags} >> 4) << 16) | (std::uint64_t{header(3)} << 8) | header(4)
            : UINT64_MAX;
  const std::uint8_t* reads = size > kHeader ? data + kHeader : data;
  const std::size_t readCount = size > kHeader ? size - kHeader : 0;

  FuzzPort port(reads, readCount, after, answers, kFrameReadsCap);
  TestTickClock clock(options.start, 1);
  // Every read after the input is capped, so this many always fit.
  RunBuffers& buffers = runBuffers(readCount + kFrameReadsCap);
  const LinkRun run = runLink(port, clock, options, buffers.live, buffers.dark,
                              buffers.frameReads.data(), buffers.frameReads.size());

  if (run.detectionInputReads <= 190 && answers >= 1024)
    require(run.detected, "an answering camera not found");
  // A camera that answers is never lost: a lost poll needs a bound's worth of clock checks
  // without an answer.
  if (!stops && readCount < kInputThatCannotLose) {
    require(run.frameRead && run.outcome == LinkResult::Ok, "an answering camera reported lost");
  }
  checkLostOnlyAfterTheAnswers(run, port, answers, readCount);
  if (run.frameRead && run.outcome == LinkResult::Ok) {
    // A bidirectional frame releases the port; a unidirectional one leaves the nibble
    // handshake low for the pulse that follows.
    require(port.lastControl() ==
                (run.bidirectionalFrame ? lpt::kControlRelease : lpt::kControlNibbleLow),
            "the frame did not end as the camera expects");
  }
  if (run.frameRead)
    checkPixelsAgainstReads(run, port, buffers.frameReads.data(), buffers.live, buffers.sent);

  checkRun(run, port, clock, options, readCount, buffers.live, buffers.dark);
  return 0;
}
