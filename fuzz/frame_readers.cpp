// SPDX-License-Identifier: GPL-3.0-or-later
// The camera link against a port that answers anything, up to a frame cut short: detection,
// the port-mode probe, the settings upload and the start of a frame in either transfer mode,
// with a camera that stops answering within a few thousand reads, so that every run is short
// (thousands a second). Whole frames, the dark frame they serve and the end of a frame are
// fuzz/whole_frames.cpp's. Besides what frame_link_run.h checks: a stuck port is no camera,
// an answering one is found, a frame is never reported whole from fewer reads than a frame
// has, a camera is not lost while it answers, and the pixels stored before the loss are
// those the camera's whole handshakes brought, decoded again from the port's reads during
// the frame (frame_decoding.h).
//
// Input: byte 0 is what the port answers once the input and the camera's answers are used
// up, byte 1 the options (bit 0 bidirectional frame, bit 1 dark frame pending, bit 2 the
// camera answers after the input by toggling its handshake lines instead of sticking, bit 3
// the frame mode comes from the probe, bits 4..7 the number of answers / 256), byte 2 how
// many 4 ms steps before the tick count wraps the run starts, byte 3 the number of answers
// % 256. Every later byte is one port read, in order.
#include <cstddef>
#include <cstdint>

#include "fuzz/frame_decoding.h"
#include "fuzz/frame_link_run.h"

namespace {

using namespace astreval;
using namespace astreval::fuzzing;

// The answers end after 4095 reads at most, some 12 rows of a bidirectional frame and 8 of a
// unidirectional one; the lost poll that follows adds at most kLostPollReads.
constexpr std::uint64_t kMaxAnswers = 4095;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 4;
  const auto header = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::uint8_t after = header(0);
  const std::uint8_t flags = header(1);
  const RunOptions options = runOptions(flags, header(2));
  const bool answering = flags & 0x04;
  const std::uint64_t answers = answering ? ((std::uint64_t{flags} >> 4) << 8) | header(3) : 0;
  const std::uint8_t* reads = size > kHeader ? data + kHeader : data;
  const std::size_t readCount = size > kHeader ? size - kHeader : 0;

  constexpr std::uint64_t kReadsAfterInputCap = kMaxAnswers + 2 * kLostPollReads;
  FuzzPort port(reads, readCount, after, answers, kReadsAfterInputCap);
  TestTickClock clock(options.start, 1);
  // Every read after the input is capped, so this many always fit.
  RunBuffers& buffers = runBuffers(readCount + kReadsAfterInputCap);
  const LinkRun run = runLink(port, clock, options, buffers.live, buffers.dark,
                              buffers.frameReads.data(), buffers.frameReads.size());

  if (run.detectionInputReads <= 8 && answers == 0)
    require(!run.detected, "a stuck port taken for a camera");
  if (run.detectionInputReads <= 190 && answers >= 1024)
    require(run.detected, "an answering camera not found");

  // A port stuck since before the last handshake pair cannot complete the exchange.
  if (answers == 0 && run.outcome == LinkResult::Ok) {
    require(port.readsAfterInput() <= 2, "a dead port reported as answering");
  }
  // A bidirectional frame reads at least two bytes an edge of two pixels, a unidirectional
  // one three handshakes per two pixels.
  if (run.frameRead && port.reads() < std::uint64_t{FrameBuffer::kPixels}) {
    require(run.outcome == LinkResult::Lost, "a frame reported whole from fewer reads than it has");
  }
  checkLostOnlyAfterTheAnswers(run, port, answers, readCount);

  if (run.frameRead)
    checkPixelsAgainstReads(run, port, buffers.frameReads.data(), buffers.live, buffers.sent);

  checkRun(run, port, clock, options, readCount, buffers.live, buffers.dark);
  return 0;
}
