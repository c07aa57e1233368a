// SPDX-License-Identifier: GPL-3.0-or-later
// The camera link against a port that answers anything: detection, the port-mode probe, the
// settings upload and one frame in either transfer mode. Whatever the lines do, every wait
// ends within its bound, a dead port is reported lost, stored pixels stay within 0..63 and
// land from the bottom right up, and the dark frame is taken from a whole frame only.
//
// Input: byte 0 is what the port answers once the input is used up, byte 1 the options
// (bit 0 bidirectional frame, bit 1 dark frame pending, bit 2 the camera keeps answering
// after the input by toggling its handshake lines instead of sticking, bit 3 the frame mode
// comes from the probe, bits 4..7 k: an answering camera answers for 2^(k + 3) reads and then
// sticks, or for ever when k is 15), byte 2 how many 4 ms steps before the tick count wraps
// the run starts. Every later byte is one port read, in order. Most answering cameras thus
// stop within a part of a frame, which keeps the runs short; a whole frame takes about
// 2^18 reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_link.h"
#include "camera/lpt_registers.h"
#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"

namespace {

using namespace astreval;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame_readers: %s\n", what);
    std::abort();
  }
}

// After the detection the fuzzer's clock runs fast: every idle() of a poll moves it by
// kPollStepMs instead of 1 ms, so a lost poll gives up after a few clock checks (a few
// thousand reads) instead of a thousand (a million reads), and a run takes well under a
// millisecond. The bound and its conditions are the link's own; only the time per check
// is the clock's.
constexpr std::uint32_t kPollStepMs = 250;
constexpr std::uint64_t kChecksPerBound = CameraLink::kPollBoundMs / kPollStepMs + 2;

// A lost poll reads kChecksPerBound clock checks' worth of kReadsPerClockCheck reads; a
// camera that answers from the first read after the input takes up to 3 reads a pixel for
// a whole frame, and the probe's reply adds a few hundred. Far more means a wait that does
// not end.
constexpr std::uint64_t kFrameReadsCap = 3 * std::uint64_t{FrameBuffer::kPixels} + 10'000;
constexpr std::uint64_t kReadsAfterInputCap =
    kFrameReadsCap + (kChecksPerBound + 10) * std::uint64_t{CameraLink::kReadsPerClockCheck};

class FuzzPort final : public PortIo {
 public:
  FuzzPort(const std::uint8_t* data, std::size_t size, std::uint8_t after, bool toggling,
           std::uint64_t answers)
      : data_(data), size_(size), after_(after), toggling_(toggling), answers_(answers) {}

  // Not instrumented for coverage: a lost poll makes a million of these reads, and their
  // branches say nothing about the link.
  [[clang::no_sanitize("coverage")]] std::uint8_t read(std::uint16_t address) override {
    require(address == lpt::kDataPort || address == lpt::kStatusPort, "read of another address");
    if (next_ < size_) return data_[next_++];
    require(++readsAfterInput_ <= kReadsAfterInputCap, "a wait on a dead port never ended");
    if (!toggling_ || readsAfterInput_ > answers_) return after_;
    // A camera that keeps answering: its handshake line on this register flips at every read.
    const bool data = address == lpt::kDataPort;
    std::uint32_t& reads = data ? dataReads_ : statusReads_;
    const std::uint8_t line = data ? lpt::kDataHandshake : lpt::kStatusHandshake;
    return (reads++ & 1) ? static_cast<std::uint8_t>(after_ ^ line) : after_;
  }

  void write(std::uint16_t address, std::uint8_t value) override {
    require(address >= lpt::kDataPort && address <= lpt::kControlPort, "write outside the port");
    require(address != lpt::kControlPort || (value & lpt::kIrqEnable) == 0, "interrupt enabled");
  }

  std::size_t inputReads() const { return next_; }
  std::uint64_t readsAfterInput() const { return readsAfterInput_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::uint8_t after_;
  bool toggling_;
  std::uint64_t answers_;  // reads after the input that an answering camera answers
  std::uint64_t readsAfterInput_ = 0;
  std::uint32_t dataReads_ = 0;
  std::uint32_t statusReads_ = 0;
};

constexpr std::uint8_t kUnwritten = 0xFF;  // outside 0..63, so a pixel never stored shows
constexpr std::uint8_t kOldDark = 0x2A;

// The readers store from the last pixel backwards; whatever they wrote, whole or cut short,
// is a tail of the buffer, all of it within 0..63.
// Not instrumented for coverage either: the whole frame is walked at every run, and these
// loops say nothing about the link.
[[clang::no_sanitize("coverage"), gnu::noinline]] void checkLive(const FrameBuffer& live,
                                                                 bool whole) {
  const std::uint8_t* p = live.data();
  int first = FrameBuffer::kPixels;
  while (first > 0 && p[first - 1] != kUnwritten) --first;
  for (int i = first; i < FrameBuffer::kPixels; ++i) require(p[i] <= 63, "pixel above 63");
  for (int i = 0; i < first; ++i) require(p[i] == kUnwritten, "pixel stored out of order");
  require(!whole || first == 0, "whole frame left pixels unwritten");
}

[[clang::no_sanitize("coverage"), gnu::noinline]] bool untouched(const FrameBuffer& dark) {
  for (int i = 0; i < FrameBuffer::kPixels; ++i) {
    if (dark.data()[i] != kOldDark) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 3;
  const auto header = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::uint8_t after = header(0);
  const std::uint8_t options = header(1);
  const bool bidirectionalOption = options & 0x01;
  const bool darkPending = options & 0x02;
  const bool toggling = options & 0x04;
  const bool modeFromProbe = options & 0x08;
  const int answerExponent = options >> 4;
  const std::uint64_t answers =
      answerExponent == 15 ? UINT64_MAX : std::uint64_t{1} << (answerExponent + 3);
  const std::uint32_t start = 0u - std::uint32_t{header(2)} * 4u;
  const std::uint8_t* reads = size > kHeader ? data + kHeader : data;
  const std::size_t readCount = size > kHeader ? size - kHeader : 0;

  FuzzPort port(reads, readCount, after, toggling, answers);
  TestTickClock clock(start, 1);
  CameraLink link(port, clock);

  // The detection samples read status twice each, 3 ms apart; five changes make a camera.
  const bool detected = link.detectCamera();
  if (port.inputReads() <= 8 && !toggling) require(!detected, "a stuck port taken for a camera");
  if (port.inputReads() <= 190 && toggling && answers >= 1024)
    require(detected, "an answering camera not found");
  const std::size_t afterDetect = port.inputReads();
  require(elapsedTicks(clock.GetTickCount(), start) == 300, "detection did not last 100 x 3 ms");
  clock.setIdleStep(kPollStepMs);

  LinkResult outcome = LinkResult::Ok;
  bool frameRead = false;
  bool darkServed = false;
  bool darkRequested = darkPending;
  // Made once and refilled with memset: a new buffer at every run costs more than the run.
  static FrameBuffer live;
  static FrameBuffer dark;
  std::memset(live.data(), kUnwritten, FrameBuffer::kPixels);
  std::memset(dark.data(), kOldDark, FrameBuffer::kPixels);

  const ProbeResult probe = link.probePortMode();
  outcome = probe.result;
  if (outcome == LinkResult::Ok) outcome = link.uploadSettings(CameraSettings{});
  if (outcome == LinkResult::Ok) {
    const bool bidirectional = modeFromProbe ? probe.bidirectional : bidirectionalOption;
    const FrameRead frame = bidirectional ? link.readFrameBidirectional(live, dark, darkRequested)
                                          : link.readFrameUnidirectional(live, dark, darkRequested);
    outcome = frame.result;
    darkServed = frame.darkServed;
    frameRead = true;
  }

  // Every poll advances the clock one step per kReadsPerClockCheck reads, and a lost one
  // gives up once more than kPollBoundMs passed, a couple of checks later at most.
  const std::int64_t elapsed = elapsedTicks(clock.GetTickCount(), start);
  const std::uint64_t pollReads = (port.inputReads() - afterDetect) + port.readsAfterInput();
  require(elapsed >= 300, "the tick clock went back");
  require(static_cast<std::uint64_t>(elapsed) <=
              300 + kPollStepMs * (pollReads / CameraLink::kReadsPerClockCheck + 1),
          "the clock idled without reads");
  require(elapsed <= 300 +
                         static_cast<std::int64_t>(kPollStepMs *
                                                   (readCount / CameraLink::kReadsPerClockCheck)) +
                         CameraLink::kPollBoundMs + 3 * kPollStepMs,
          "a run lasted longer than its waits allow");

  // A port stuck since before the last handshake pair cannot complete the exchange.
  if (!toggling && outcome == LinkResult::Ok) {
    require(port.readsAfterInput() <= 2, "a dead port reported as answering");
  }
  // A camera that answers is never lost: a lost poll needs a bound's worth of clock checks
  // without an answer.
  if (toggling && answers >= kFrameReadsCap &&
      readCount < std::size_t{CameraLink::kReadsPerClockCheck} * kChecksPerBound) {
    require(outcome == LinkResult::Ok, "an answering camera reported lost");
  }

  checkLive(live, frameRead && outcome == LinkResult::Ok);
  if (frameRead && outcome == LinkResult::Ok && darkPending) {
    require(darkServed && !darkRequested, "dark request not served by a whole frame");
    require(std::memcmp(dark.data(), live.data(), FrameBuffer::kPixels) == 0,
            "dark frame is not the frame read");
  } else {
    require(!darkServed && darkRequested == darkPending, "dark request changed");
    require(untouched(dark), "dark frame touched without a whole frame");
  }
  return 0;
}
