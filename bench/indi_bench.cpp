// SPDX-License-Identifier: GPL-3.0-or-later
// The guide update with INDI output, the program's own share: from the measured offsets
// to the pulse requests handed to the INDI client's queue. The network is the client's
// thread's business and stays out of the timed part: the queue is emptied between
// batches, as that thread would.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"

namespace astreval {
namespace {

// Offsets as guiding sees them: small, of both signs, now and then one on the reference.
constexpr std::array<std::array<std::int16_t, 2>, 8> kOffsets = {
    {{3, -2}, {-1, 4}, {0, 1}, {7, -7}, {-2, 0}, {1, 1}, {-5, 3}, {0, 0}}};
constexpr int kBatch = 1024;  // requests handed over before the queue is emptied

void BM_IndiGuideUpdate(benchmark::State& state) {
  GuideParams params;
  params.raDriftSpeed = 7.52;  // 0.5x sidereal
  params.decDriftSpeed = 7.52;
  const std::string device = "Telescope Simulator";
  IndiRequestQueue queue;
  std::vector<IndiNumberRequest> requests;
  requests.reserve(2);
  std::size_t i = 0;
  std::int64_t pulses = 0;
  for (auto _ : state) {
    const auto& offset = kOffsets[i++ % kOffsets.size()];
    const GuideCorrection correction = computeCorrection(offset[0], offset[1], params, false, true);
    IndiMountOutput::pulsesFor(device, correction, requests);
    for (IndiNumberRequest& r : requests) queue.push(std::move(r));
    pulses += static_cast<std::int64_t>(requests.size());
    if (i % kBatch == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(queue.takeAll(std::chrono::steady_clock::now()));
      state.ResumeTiming();
    }
  }
  state.counters["pulses_per_update"] =
      benchmark::Counter(static_cast<double>(pulses) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IndiGuideUpdate);

}  // namespace
}  // namespace astreval
