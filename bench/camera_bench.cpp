// SPDX-License-Identifier: GPL-3.0-or-later
// One whole frame through each reader, from a port that replays a recorded transfer: the
// cost of the readers' own work per port access, with the port itself next to free.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "camera/camera_link.h"
#include "platform/recording_port.h"

namespace astreval {
namespace {

// Replays the values a camera gave, read after read; writes are taken and dropped.
class ReplayPort final : public PortIo {
 public:
  explicit ReplayPort(std::vector<std::uint8_t> reads) : reads_(std::move(reads)) {}
  std::uint8_t read(std::uint16_t) override { return reads_[next_++]; }
  void write(std::uint16_t, std::uint8_t value) override { lastWrite_ = value; }
  void rewind() { next_ = 0; }
  std::size_t consumed() const { return next_; }

 private:
  std::vector<std::uint8_t> reads_;
  std::size_t next_ = 0;
  std::uint8_t lastWrite_ = 0;
};

struct Recording {
  std::vector<std::uint8_t> reads;
  std::size_t accesses = 0;
};

// A camera that answers every handshake at once: its line is the inverse of the PC's
// (control bit 3); the other bits carry a changing pattern.
Recording record(bool bidirectional) {
  RecordingPort port;
  std::uint32_t pattern = 12345;
  port.respondWith([&](std::uint16_t address) -> std::uint8_t {
    pattern = pattern * 1664525u + 1013904223u;
    const bool line = (port.lastWritten(0x37A) & 0x08) == 0;
    const auto bits = static_cast<std::uint8_t>(pattern >> 24);
    if (address == 0x378) return static_cast<std::uint8_t>((bits & 0xFE) | (line ? 1 : 0));
    return static_cast<std::uint8_t>((bits & 0xF7) | (line ? 0x08 : 0));
  });
  TestTickClock clock;
  CameraLink link(port, clock);
  FrameBuffer live;
  FrameBuffer dark;
  bool requested = false;
  const FrameRead read = bidirectional ? link.readFrameBidirectional(live, dark, requested)
                                       : link.readFrameUnidirectional(live, dark, requested);
  Recording recording;
  if (read.result != LinkResult::Ok) return recording;
  for (const PortAccess& access : port.log()) {
    if (access.kind == PortAccess::Kind::Read) recording.reads.push_back(access.value);
  }
  recording.accesses = port.log().size();
  return recording;
}

void readFrame(benchmark::State& state, bool bidirectional) {
  const Recording recording = record(bidirectional);
  if (recording.accesses == 0) {
    state.SkipWithError("the recorded frame did not complete");
    return;
  }
  ReplayPort port(recording.reads);
  TestTickClock clock;
  CameraLink link(port, clock);
  FrameBuffer live;
  FrameBuffer dark;
  bool requested = false;
  for (auto _ : state) {
    port.rewind();
    const FrameRead read = bidirectional ? link.readFrameBidirectional(live, dark, requested)
                                         : link.readFrameUnidirectional(live, dark, requested);
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(live.data());
  }
  if (port.consumed() != recording.reads.size()) state.SkipWithError("replay out of step");
  state.counters["accesses"] = static_cast<double>(recording.accesses);
  // Seconds per port access; shown with an SI prefix, so "n" reads as nanoseconds.
  state.counters["per_access"] = benchmark::Counter(
      static_cast<double>(recording.accesses),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadFrameBidirectional(benchmark::State& state) {
  readFrame(state, true);
}
void BM_ReadFrameUnidirectional(benchmark::State& state) {
  readFrame(state, false);
}

BENCHMARK(BM_ReadFrameBidirectional)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFrameUnidirectional)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
