// One whole acquisition step of the guiding screen against the simulated camera, in each
// port mode: settings upload, frame read, dark step, pulse, measurement, histogram, guide
// update with its four bytes, energy plot, image and zoom. It runs through the program's
// own CameraView::onTick on a test clock with tracking on, and its time is split three ways:
//
// - port traffic: the accesses of a step are counted by a wrapper around the simulated
//   camera. The simulator's share of the wall time is measured apart: one step's recorded
//   accesses are replayed against a second, identical simulated rig, less the same replay
//   against a port that does nothing (the loop and the virtual call, which the program pays
//   as well when it calls the port). Each timed step is followed by its replay, so both
//   are timed under the same load of the machine. The counting wrapper's own cost is
//   measured the same way (a replay through it around the idle port) and taken out too.
// - the waits the guider is built with (exposure, the three 5 ms pauses of the serial
//   link): the milliseconds the test clock advanced, since they are waits, not work.
// - the program's own work: the step's wall time less the simulator's and the wrapper's.
//
// Counters: accesses (per step), wait_ms (test-clock milliseconds per step), sim_us (the
// simulator's share per step), count_us (the counting wrapper's), work_us (the program's own work
// per step), work_pct_port (that work as a percentage of what the same accesses take on a real port
// at 1 us each), bytes (correction bytes the mount received per step), pauses (fixed camera pauses
// per step, 80 us each on the real clock, free on the test clock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/recording_port.h"
#include "platform/tick_clock.h"
#include "sim/sim_options.h"
#include "view/camera_view.h"
#include "view/devices.h"
#include "view/exposure.h"
#include "state/program_state.h"

namespace astreval {
namespace {

using Clock = std::chrono::steady_clock;

// Counts every access on its way to the port behind it; records them while asked to.
class CountingPort final : public PortIo {
 public:
  explicit CountingPort(PortIo& inner) : inner_(inner) {}
  std::uint8_t read(std::uint16_t address) override {
    ++accesses_;
    const std::uint8_t value = inner_.read(address);
    if (recording_) trace_.push_back(R(address, value));
    return value;
  }
  void write(std::uint16_t address, std::uint8_t value) override {
    ++accesses_;
    if (recording_) trace_.push_back(W(address, value));
    inner_.write(address, value);
  }
  std::uint64_t accesses() const { return accesses_; }
  void record(bool on) {
    recording_ = on;
    if (on) trace_.clear();
  }
  const Trace& trace() const { return trace_; }

 private:
  PortIo& inner_;
  std::uint64_t accesses_ = 0;
  bool recording_ = false;
  Trace trace_;
};

// Takes every access and does nothing with it.
class IdlePort final : public PortIo {
 public:
  std::uint8_t read(std::uint16_t address) override { return static_cast<std::uint8_t>(address); }
  void write(std::uint16_t, std::uint8_t value) override { last_ = value; }
  std::uint8_t last_ = 0;
};

// Plays a recorded step's writes and reads, in order, on a port; returns what was read so
// that the reads cannot be dropped.
[[gnu::noinline]] std::uint32_t replay(PortIo& port, const Trace& trace) {
  std::uint32_t sum = 0;
  for (const PortAccess& access : trace) {
    if (access.kind == PortAccess::Kind::Write) {
      port.write(access.address, access.value);
    } else {
      sum += port.read(access.address);
    }
  }
  return sum;
}

// A simulated rig of its own on which recorded steps are replayed: the simulator's cost of
// a step, with the guider taken out.
class SimulatorShare {
 public:
  SimulatorShare(const SimOptions& options, const Trace& trace, std::uint32_t waitMs)
      : trace_(trace), waitMs_(waitMs) {
    std::string error;
    rig_ = buildSimRig(options, clock_, &error);
  }
  bool ready() const { return rig_ != nullptr; }

  // One replay against the simulated camera; false when the camera did not send a whole
  // frame, which would mean the replay did not drive it as the step did.
  bool replayOnce(std::uint32_t& sink) {
    const std::uint64_t sent = rig_->camera->framesSent();
    clock_.advance(waitMs_);  // the long exposure is timed from the last frame's end
    sink += replay(*rig_->camera, trace_);
    return rig_->camera->framesSent() == sent + 1;
  }
  void replayIdle(std::uint32_t& sink) { sink += replay(idle_, trace_); }

  // Microseconds per step that the counting wrapper adds to a step: the replay through a
  // wrapper around the idle port less the replay on the idle port alone; the least of a
  // few rounds, as the machine's other work only ever adds.
  double wrapperMicroseconds() {
    CountingPort counted(idle_);
    std::uint32_t sink = 0;
    double least = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 10; ++i) sink += replay(counted, trace_);
      const auto t1 = Clock::now();
      for (int i = 0; i < 10; ++i) replayIdle(sink);
      const auto t2 = Clock::now();
      const double us = std::chrono::duration<double, std::micro>((t1 - t0) - (t2 - t1)).count();
      if (us < least) least = us;
    }
    benchmark::DoNotOptimize(sink);
    return least > 0.0 ? least / 10 : 0.0;
  }

 private:
  const Trace& trace_;
  std::uint32_t waitMs_;
  TestTickClock clock_{1000};
  IdlePort idle_;
  std::unique_ptr<SimRig> rig_;
};

// The program's windows on the simulated rig, in a scratch directory (campar.dat is read
// and written there), tracking the sky's guide star at the chosen exposure.
struct Screen {
  Screen(bool bidirectional, bool fourSeconds) : previous(std::filesystem::current_path()) {
    char pattern[] = "/tmp/astreval-step-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    scratch = pattern;
    std::filesystem::current_path(scratch);
    options.bidirectionalPort = bidirectional;
    std::string error;
    rig = buildSimRig(options, clock, &error);
    if (!rig) return;
    port = std::make_unique<CountingPort>(*rig->camera);
    ComPortMap ports;
    for (int com = 1; com <= 4; ++com) ports.map(com, rig->mount->slavePath());
    devices = std::make_unique<Devices>(Devices{port.get(), clock, boxes, ports});
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    if (fourSeconds) window->command(MainWindow::kPreset4s);
    // The first tick (its box, the 2 s first exposure), a few frames to settle the
    // measurement, then tracking on the star found.
    for (int i = 0; i < 4; ++i) view().onTick();
    view().toggleTracking();
    view().onTick();
  }
  ~Screen() {
    window.reset();
    std::filesystem::current_path(previous);
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
  CameraView& view() { return window->cameraView(); }
  std::uint64_t mountBytes() const { return rig->mount->corrections() + rig->mount->ignored(); }

  std::filesystem::path previous;
  std::filesystem::path scratch;
  SimOptions options;
  TestTickClock clock{1000};
  std::unique_ptr<SimRig> rig;
  std::unique_ptr<CountingPort> port;
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

void wholeStep(benchmark::State& st, bool bidirectional, bool fourSeconds) {
  Screen screen(bidirectional, fourSeconds);
  if (!screen.window) {
    st.SkipWithError("no simulated rig");
    return;
  }
  CameraView& view = screen.view();
  if (!view.cameraPresent() || screen.state.bidirectional != bidirectional || !view.tracking() ||
      !view.serialLink().isOpen()) {
    st.SkipWithError("not tracking on the simulated camera in the wanted port mode");
    return;
  }
  if (fourSeconds != (screen.state.camera.exposureValue > kShortExposureLimit)) {
    st.SkipWithError("not at the wanted exposure");
    return;
  }

  // One step recorded, for the simulator's share.
  screen.port->record(true);
  const std::uint32_t before = screen.clock.GetTickCount();
  view.onTick();
  const std::uint32_t recordedWait = screen.clock.GetTickCount() - before;
  screen.port->record(false);
  SimulatorShare share(screen.options, screen.port->trace(), recordedWait);
  std::uint32_t sink = 0;
  if (!share.ready() || !share.replayOnce(sink)) {
    st.SkipWithError("the recorded step does not replay on the simulator");
    return;
  }
  const double wrapperUs = share.wrapperMicroseconds();

  const std::uint64_t accesses0 = screen.port->accesses();
  const std::uint32_t ticks0 = screen.clock.GetTickCount();
  const std::uint64_t pauses0 = screen.clock.pauses();
  screen.rig->mount->poll();  // the bytes of the steps before are not counted
  const std::uint64_t bytes0 = screen.mountBytes();
  const std::uint64_t frames0 = screen.rig->camera->framesSent();
  double stepUs = 0.0;
  double simUs = 0.0;
  bool replayed = true;
  for (auto _ : st) {
    // Each step is followed by its replay on the simulator and on the idle port, so that
    // both shares are timed under the same conditions of the machine.
    const auto t0 = Clock::now();
    view.onTick();
    const auto t1 = Clock::now();
    replayed = share.replayOnce(sink) && replayed;
    const auto t2 = Clock::now();
    share.replayIdle(sink);
    const auto t3 = Clock::now();
    const double step = std::chrono::duration<double>(t1 - t0).count();
    stepUs += 1e6 * step;
    simUs += 1e6 * (std::chrono::duration<double>(t2 - t1).count() -
                    std::chrono::duration<double>(t3 - t2).count());
    st.SetIterationTime(step);
  }
  // The mount takes its bytes before each exposure; the last step's are still on the line.
  screen.rig->mount->poll();
  benchmark::DoNotOptimize(sink);

  const double steps = static_cast<double>(st.iterations());
  if (!replayed ||
      screen.rig->camera->framesSent() - frames0 != static_cast<std::uint64_t>(st.iterations())) {
    st.SkipWithError("a step or its replay did not move exactly one frame");
    return;
  }
  const double accesses = static_cast<double>(screen.port->accesses() - accesses0) / steps;
  const double workUs = (stepUs - simUs) / steps - wrapperUs;
  st.counters["accesses"] = accesses;
  st.counters["wait_ms"] = (screen.clock.GetTickCount() - ticks0) / steps;
  st.counters["sim_us"] = simUs / steps;
  st.counters["count_us"] = wrapperUs;
  st.counters["work_us"] = workUs;
  st.counters["work_pct_port"] = 100.0 * workUs / accesses;  // a real port: 1 us an access
  st.counters["bytes"] = static_cast<double>(screen.mountBytes() - bytes0) / steps;
  st.counters["pauses"] = static_cast<double>(screen.clock.pauses() - pauses0) / steps;
}

void BM_StepBidirectional(benchmark::State& st) {
  wholeStep(st, true, false);
}
void BM_StepUnidirectional(benchmark::State& st) {
  wholeStep(st, false, false);
}
void BM_StepBidirectional4s(benchmark::State& st) {
  wholeStep(st, true, true);
}
void BM_StepUnidirectional4s(benchmark::State& st) {
  wholeStep(st, false, true);
}
BENCHMARK(BM_StepBidirectional)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepUnidirectional)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepBidirectional4s)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepUnidirectional4s)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The simulator alone: a recorded step replayed on a fresh rig, per access (the idle
// port's replay taken out).
void simulatorPerAccess(benchmark::State& st, bool bidirectional) {
  Screen screen(bidirectional, false);
  if (!screen.window || !screen.view().cameraPresent()) {
    st.SkipWithError("no simulated rig");
    return;
  }
  screen.port->record(true);
  const std::uint32_t before = screen.clock.GetTickCount();
  screen.view().onTick();
  const std::uint32_t wait = screen.clock.GetTickCount() - before;
  screen.port->record(false);
  const Trace& trace = screen.port->trace();
  SimulatorShare share(screen.options, trace, wait);
  std::uint32_t sink = 0;
  if (!share.ready() || !share.replayOnce(sink)) {
    st.SkipWithError("the recorded step does not replay on the simulator");
    return;
  }
  double idleUs = 0.0;
  for (auto _ : st) {
    if (!share.replayOnce(sink)) {
      st.SkipWithError("the replay lost the camera");
      return;
    }
    st.PauseTiming();
    const auto t0 = Clock::now();
    share.replayIdle(sink);
    idleUs += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    st.ResumeTiming();
  }
  benchmark::DoNotOptimize(sink);
  const double steps = static_cast<double>(st.iterations());
  st.counters["accesses"] = static_cast<double>(trace.size());
  st.counters["idle_port_us"] = idleUs / steps;  // the replay loop alone, per step
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(trace.size()));
}

void BM_SimulatorStepBidirectional(benchmark::State& st) {
  simulatorPerAccess(st, true);
}
void BM_SimulatorStepUnidirectional(benchmark::State& st) {
  simulatorPerAccess(st, false);
}
BENCHMARK(BM_SimulatorStepBidirectional)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulatorStepUnidirectional)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
