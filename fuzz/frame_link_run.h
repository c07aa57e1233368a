// SPDX-License-Identifier: GPL-3.0-or-later
// What the two frame-reader targets share: a port that plays the fuzzer's bytes back and then
// a camera of the target's choosing, the program's own sequence on the real CameraLink
// (detection, the port-mode probe, the settings upload, one frame in either transfer mode),
// and the checks that hold whatever the port did: every wait ends within its bound, a dead
// port is reported lost, stored pixels stay within 0..63 and land from the bottom right up,
// and the dark frame is taken from a whole frame only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/camera_link.h"
#include "camera/lpt_registers.h"
#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"

namespace astreval::fuzzing {

inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame readers: %s\n", what);
    std::abort();
  }
}

// After the detection the fuzzer's clock runs fast: every idle() of a poll moves it by
// kPollStepMs instead of 1 ms. A lost poll then gives up at its third clock check (3,000
// reads) instead of its 1,002nd (a million reads), and its second check finds exactly the
// bound passed, which must not count as lost. The bound and its conditions are the link's
// own; only the time per check is the clock's.
constexpr std::uint32_t kPollStepMs = CameraLink::kPollBoundMs;
constexpr std::uint64_t kChecksPerBound = CameraLink::kPollBoundMs / kPollStepMs + 2;

// Reads one lost poll may take, with room to spare.
constexpr std::uint64_t kLostPollReads =
    (kChecksPerBound + 10) * std::uint64_t{CameraLink::kReadsPerClockCheck};

// Input shorter than this cannot make a poll lose on its own: a loss needs a bound's worth
// of clock checks without the wanted level.
constexpr std::size_t kInputThatCannotLose =
    std::size_t{CameraLink::kReadsPerClockCheck} * kChecksPerBound;

// Plays the input back as the port's reads, in order; then a camera that answers for a
// number of reads, its handshake line on each register flipping at every read of that
// register; then a port stuck at `after`.
class FuzzPort final : public PortIo {
 public:
  // readsAfterInputCap: more reads than this after the input mean a wait that does not end.
  FuzzPort(const std::uint8_t* data, std::size_t size, std::uint8_t after, std::uint64_t answers,
           std::uint64_t readsAfterInputCap)
      : data_(data),
        size_(size),
        after_(after),
        answers_(answers),
        readsAfterInputCap_(readsAfterInputCap) {}

  // Not instrumented for coverage, nor checked by the sanitizers: a frame makes 77,000 to
  // 115,000 of these reads or more, their branches say nothing about the link, and their memory
  // accesses are to the input and to the log, each within its size.
  [[clang::no_sanitize("coverage", "address", "undefined")]] std::uint8_t read(
      std::uint16_t address) override {
    const std::uint8_t value = answer(address);
    if (log_ != nullptr) {
      require(logged_ < logCapacity_, "more reads in a frame than the log holds");
      log_[logged_++] =
          static_cast<std::uint16_t>((address == lpt::kStatusPort ? kLoggedStatus : 0) | value);
    }
    return value;
  }

  void write(std::uint16_t address, std::uint8_t value) override {
    require(address >= lpt::kDataPort && address <= lpt::kControlPort, "write outside the port");
    require(address != lpt::kControlPort || (value & lpt::kIrqEnable) == 0, "interrupt enabled");
    if (address == lpt::kControlPort) lastControl_ = value;
  }

  // From now on every read is appended to log, which holds capacity reads and outlives the
  // port: its value, with kLoggedStatus added for a read of the status register.
  void startLog(std::uint16_t* log, std::size_t capacity) {
    log_ = log;
    logCapacity_ = capacity;
    logged_ = 0;
  }
  std::size_t logged() const { return logged_; }
  static constexpr std::uint16_t kLoggedStatus = 0x100;

  std::size_t inputReads() const { return next_; }
  std::uint64_t readsAfterInput() const { return readsAfterInput_; }
  std::uint64_t reads() const { return next_ + readsAfterInput_; }
  std::uint8_t lastControl() const { return lastControl_; }  // the last control write

 private:
  [[clang::no_sanitize("coverage", "address", "undefined")]] std::uint8_t answer(
      std::uint16_t address) {
    require(address == lpt::kDataPort || address == lpt::kStatusPort, "read of another address");
    if (next_ < size_) return data_[next_++];
    require(++readsAfterInput_ <= readsAfterInputCap_, "a wait on the port never ended");
    if (readsAfterInput_ > answers_) return after_;
    const bool data = address == lpt::kDataPort;
    std::uint32_t& reads = data ? dataReads_ : statusReads_;
    const std::uint8_t line = data ? lpt::kDataHandshake : lpt::kStatusHandshake;
    return (reads++ & 1) ? static_cast<std::uint8_t>(after_ ^ line) : after_;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::uint8_t after_;
  std::uint64_t answers_;  // reads after the input that the camera answers
  std::uint64_t readsAfterInputCap_;
  std::uint64_t readsAfterInput_ = 0;
  std::uint32_t dataReads_ = 0;
  std::uint32_t statusReads_ = 0;
  std::uint8_t lastControl_ = 0;
  std::uint16_t* log_ = nullptr;  // not owned
  std::size_t logCapacity_ = 0;
  std::size_t logged_ = 0;
};

constexpr std::uint8_t kUnwritten = 0xFF;  // outside 0..63, so a pixel never stored shows
constexpr std::uint8_t kOldDark = 0x2A;

struct RunOptions {
  bool bidirectional = false;  // the frame mode, unless it comes from the probe
  bool modeFromProbe = false;
  bool darkPending = false;
  std::uint32_t start = 0;  // the tick count when the run starts
};

// The options both targets read from their input's first bytes: flags bit 0 the frame mode,
// bit 1 a dark frame pending, bit 3 the mode taken from the probe (bit 2 and the high nibble
// are each target's own); start, four ticks a step before the tick count wraps.
inline RunOptions runOptions(std::uint8_t flags, std::uint8_t start) {
  RunOptions options;
  options.bidirectional = flags & 0x01;
  options.darkPending = flags & 0x02;
  options.modeFromProbe = flags & 0x08;
  options.start = 0u - std::uint32_t{start} * 4u;
  return options;
}

// A run's frames and its log of the frame's reads. Made once and refilled by runLink: new
// buffers at every run cost more than the run.
struct RunBuffers {
  FrameBuffer live;
  FrameBuffer dark;
  FrameBuffer sent;
  std::vector<std::uint16_t> frameReads;
};

// The buffers, with room for frameReads reads in the log.
inline RunBuffers& runBuffers(std::size_t frameReads) {
  static RunBuffers buffers;
  buffers.frameReads.resize(std::max(buffers.frameReads.size(), frameReads));
  return buffers;
}

struct LinkRun {
  bool detected = false;
  bool frameRead = false;
  bool bidirectionalFrame = false;  // the transfer mode of the frame read
  LinkResult outcome = LinkResult::Ok;
  bool darkServed = false;
  bool darkRequested = false;
  std::uint64_t detectionReads = 0;     // the port's reads during the detection
  std::size_t detectionInputReads = 0;  // of which from the input
};

// True when all n bytes at p hold value: the range equals itself moved by one byte.
inline bool filledWith(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
  return n == 0 || (p[0] == value && std::memcmp(p, p + 1, n - 1) == 0);
}

// The readers store from the last pixel backwards; whatever they wrote, whole or cut short,
// is a tail of the buffer, all of it within 0..63.
// Not instrumented for coverage: its loop says nothing about the link.
[[clang::no_sanitize("coverage"), gnu::noinline]] inline void checkLive(const FrameBuffer& live,
                                                                        bool whole) {
  const std::uint8_t* p = live.data();
  int first = FrameBuffer::kPixels;
  while (first > 0 && p[first - 1] != kUnwritten) --first;
  for (int i = first; i < FrameBuffer::kPixels; ++i) require(p[i] <= 63, "pixel above 63");
  require(filledWith(p, static_cast<std::size_t>(first), kUnwritten), "pixel stored out of order");
  require(!whole || first == 0, "whole frame left pixels unwritten");
}

// Detection, probe, upload and one frame, as the program runs them on a camera it opens.
// live and dark are refilled first with values no reader stores.
// frameLog, when given, gets the port's reads from the frame's command on (see
// FuzzPort::startLog).
inline LinkRun runLink(FuzzPort& port, TestTickClock& clock, const RunOptions& options,
                       FrameBuffer& live, FrameBuffer& dark, std::uint16_t* frameLog = nullptr,
                       std::size_t frameLogCapacity = 0) {
  std::memset(live.data(), kUnwritten, FrameBuffer::kPixels);
  std::memset(dark.data(), kOldDark, FrameBuffer::kPixels);
  CameraLink link(port, clock);
  LinkRun run;
  run.darkRequested = options.darkPending;

  // The detection samples read status twice each, 3 ms apart; five changes make a camera.
  run.detected = link.detectCamera();
  run.detectionReads = port.reads();
  run.detectionInputReads = port.inputReads();
  require(elapsedTicks(clock.GetTickCount(), options.start) == 300,
          "detection did not last 100 x 3 ms");
  clock.setIdleStep(kPollStepMs);

  const ProbeResult probe = link.probePortMode();
  run.outcome = probe.result;
  if (run.outcome == LinkResult::Ok) run.outcome = link.uploadSettings(CameraSettings{});
  if (run.outcome == LinkResult::Ok) {
    const bool bidirectional = options.modeFromProbe ? probe.bidirectional : options.bidirectional;
    run.bidirectionalFrame = bidirectional;
    if (frameLog != nullptr) port.startLog(frameLog, frameLogCapacity);
    const FrameRead frame = bidirectional
                                ? link.readFrameBidirectional(live, dark, run.darkRequested)
                                : link.readFrameUnidirectional(live, dark, run.darkRequested);
    run.outcome = frame.result;
    run.darkServed = frame.darkServed;
    run.frameRead = true;
  }
  return run;
}

// While it answers, the camera meets every poll within two reads; a poll is lost only after
// a bound's worth of clock checks without an answer, so once the answers ended. answers:
// those the port was made with.
inline void checkLostOnlyAfterTheAnswers(const LinkRun& run, const FuzzPort& port,
                                         std::uint64_t answers, std::size_t inputSize) {
  if (answers > 0 && run.outcome == LinkResult::Lost && inputSize < kInputThatCannotLose) {
    require(port.readsAfterInput() > answers, "an answering camera reported lost");
  }
}

// What holds after any run.
inline void checkRun(const LinkRun& run, const FuzzPort& port, TestTickClock& clock,
                     const RunOptions& options, std::size_t inputSize, const FrameBuffer& live,
                     const FrameBuffer& dark) {
  // Every poll advances the clock one step per kReadsPerClockCheck reads, and a lost one
  // gives up once more than kPollBoundMs passed, a couple of checks later at most.
  const std::int64_t elapsed = elapsedTicks(clock.GetTickCount(), options.start);
  const std::uint64_t readsAfterDetection = port.reads() - run.detectionReads;
  require(elapsed >= 300, "the tick clock went back");
  require(static_cast<std::uint64_t>(elapsed) <=
              300 + kPollStepMs * (readsAfterDetection / CameraLink::kReadsPerClockCheck + 1),
          "the clock idled without reads");
  require(elapsed <= 300 +
                         static_cast<std::int64_t>(kPollStepMs *
                                                   (inputSize / CameraLink::kReadsPerClockCheck)) +
                         CameraLink::kPollBoundMs + 3 * kPollStepMs,
          "a run lasted longer than its waits allow");

  checkLive(live, run.frameRead && run.outcome == LinkResult::Ok);
  if (run.frameRead && run.outcome == LinkResult::Ok && options.darkPending) {
    require(run.darkServed && !run.darkRequested, "dark request not served by a whole frame");
    require(std::memcmp(dark.data(), live.data(), FrameBuffer::kPixels) == 0,
            "dark frame is not the frame read");
  } else {
    require(!run.darkServed && run.darkRequested == options.darkPending, "dark request changed");
    require(filledWith(dark.data(), FrameBuffer::kPixels, kOldDark),
            "dark frame touched without a whole frame");
  }
}

}  // namespace astreval::fuzzing
