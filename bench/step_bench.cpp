// SPDX-License-Identifier: GPL-3.0-or-later
// One whole acquisition step of the guiding screen against the simulated camera, in each
// port mode: settings upload, frame read, dark step, pulse, measurement, histogram, guide
// update with its four bytes, energy plot, image and zoom, and the windows' repaint. It
// runs through the program's own CameraView::onTick on a test clock with tracking on, the
// windows shown (offscreen), and the queued repaint handled inside the timed step.
//
// Its time is split so that no share can exceed the whole:
//
// - the whole step, on the simulated camera;
// - the program's own work: the same step with the simulated camera replaced by a replay of
//   the bytes it answered in one recorded step (the program cannot tell: the frame, the
//   handshakes and the traffic are the same access for access, and every access is checked
//   against the recording after the step, outside its timing). The replay's own cost
//   (reading the recording, noting each access) is taken out of each replayed step. It is
//   measured just before each pair of steps, by playing the recording through the
//   replaying port and through a port that does nothing, the difference being what the
//   replay adds to a call the program makes anyway. Measured beside every step, it moves
//   with the machine's speed as the step does, where one figure for the whole run would be
//   taken in a moment faster or slower than the steps it is taken from;
// - the simulator's share: the whole step less the replayed one, step by step, so it is
//   never more than the whole.
// The two kinds of step alternate, so that both are timed under the same load of the
// machine; medians and 90th percentiles are reported, which a loaded machine moves far less
// than means.
//
// Waits the guider is built with (exposure, the three 5 ms pauses of the serial link) are
// the milliseconds the test clock advanced: waits, not work.
//
// Counters: accesses (per step), wait_ms (test-clock milliseconds per step), step_us and
// step_us_p90 (the whole step), work_us and work_us_p90 (the program's own work), sim_us
// (the simulator's share, median), replay_us (the replay's own cost taken out of a replayed
// step, median), work_pct_port and work_pct_port_p90 (the work as a percentage of what the
// same accesses take on a real port at 1 us each), bytes
// (correction bytes the mount received per step), pauses (fixed camera pauses per step,
// 80 us each on the real clock, free on the test clock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/step_port.h"
#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/recording_port.h"
#include "platform/tick_clock.h"
#include "sim/sim_options.h"
#include "state/program_state.h"
#include "view/camera_view.h"
#include "view/devices.h"
#include "view/exposure.h"

namespace astreval {
namespace {

using stepbench::StepPort;

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return samples[k];
}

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

// Microseconds a replaying StepPort adds to a step beyond the call the program makes
// anyway: the recording played through it less the same on a port that does nothing; the
// least of a few rounds, as the machine's other work only ever adds. Taking the least
// takes out no more than the replay costs, so the work left can only read high.
double replayMicroseconds(StepPort& port, int rounds) {
  IdlePort idle;
  std::uint32_t sink = 0;
  double least = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    port.replay(true);
    sink += replay(port, port.trace());
    port.replay(false);
    const auto t1 = Clock::now();
    port.checkReplay();
    sink += replay(idle, port.trace());
    const auto t2 = Clock::now();
    least = std::min(least, microseconds((t1 - t0) - (t2 - t1)));
  }
  benchmark::DoNotOptimize(sink);
  return std::max(least, 0.0);
}

// A simulated rig of its own on which recorded steps are replayed: the simulator alone.
class SimulatorAlone {
 public:
  SimulatorAlone(const SimOptions& options, const Trace& trace, std::uint32_t waitMs)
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

 private:
  const Trace& trace_;
  std::uint32_t waitMs_;
  TestTickClock clock_{1000};
  IdlePort idle_;
  std::unique_ptr<SimRig> rig_;
};

// Lets the queued repaints of the shown windows run, as the event loop would after a tick.
void repaint() {
  QApplication::processEvents();
}

// One step and its repaint. The replayed steps go through a function of their own, so that
// an instruction count can be taken of them alone, a figure that the machine's load does
// not move: valgrind --tool=callgrind --toggle-collect='*replayedStep*' bench_step ...
// (bench/count-instructions.sh).
[[gnu::noinline]] void liveStep(CameraView& view) {
  view.onTick();
  repaint();
  benchmark::ClobberMemory();  // and no tail call, which would hide the end of the step
}
[[gnu::noinline]] void replayedStep(CameraView& view, StepPort& port) {
  port.replay(true);
  view.onTick();
  repaint();
  port.replay(false);
}

// The program's windows, shown, on the simulated rig, in a scratch directory (campar.dat
// is read and written there), tracking the sky's guide star at the chosen exposure.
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
    port = std::make_unique<StepPort>(*rig->camera);
    ComPortMap ports;
    for (int com = 1; com <= 4; ++com) ports.map(com, rig->mount->slavePath());
    devices = std::make_unique<Devices>(Devices{port.get(), clock, boxes, ports});
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    window->show();
    if (fourSeconds) window->command(MainWindow::kPreset4s);
    // The first tick (its box, the 2 s first exposure), a few frames to settle the
    // measurement, then tracking on the star found.
    for (int i = 0; i < 4; ++i) {
      view().onTick();
      repaint();
    }
    view().toggleTracking();
    view().onTick();
    for (int i = 0; i < 5; ++i) repaint();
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
  std::unique_ptr<StepPort> port;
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
  if (!view.cameraPresent() || view.bidirectional() != bidirectional || !view.tracking() ||
      !view.serialLink().isOpen()) {
    st.SkipWithError("not tracking on the simulated camera in the wanted port mode");
    return;
  }
  if (fourSeconds != (screen.state.camera.exposureValue > kShortExposureLimit)) {
    st.SkipWithError("not at the wanted exposure");
    return;
  }

  // One step recorded, for the replayed steps.
  screen.port->record(true);
  view.onTick();
  repaint();
  screen.port->record(false);

  const std::uint64_t accesses0 = screen.port->accesses();
  const std::uint32_t ticks0 = screen.clock.GetTickCount();
  const std::uint64_t pauses0 = screen.clock.pauses();
  screen.rig->mount->poll();  // the bytes of the steps before are not counted
  const std::uint64_t bytes0 = screen.mountBytes();
  const std::uint64_t frames0 = screen.rig->camera->framesSent();
  std::vector<double> steps;
  std::vector<double> works;
  std::vector<double> simulator;
  std::vector<double> replays;
  for (auto _ : st) {
    const double replayUs = replayMicroseconds(*screen.port, 3);
    const auto t0 = Clock::now();
    liveStep(view);
    const auto t1 = Clock::now();
    replayedStep(view, *screen.port);
    const auto t2 = Clock::now();
    screen.port->checkReplay();
    screen.rig->mount->poll();  // the replayed step's bytes, which no camera exposure takes
    const double step = microseconds(t1 - t0);
    const double replayed = microseconds(t2 - t1);
    steps.push_back(step);
    replays.push_back(replayUs);
    works.push_back(std::max(replayed - replayUs, 0.0));
    simulator.push_back(step - replayed);
    st.SetIterationTime(step / 1e6);
  }
  screen.rig->mount->poll();
  if (!screen.port->replaysWhole()) {
    st.SkipWithError("a replayed step did not make the recorded step's accesses");
    return;
  }
  const double iterations = static_cast<double>(st.iterations());
  const auto framesLive = screen.rig->camera->framesSent() - frames0;
  if (framesLive != static_cast<std::uint64_t>(st.iterations())) {
    st.SkipWithError("a live step did not move exactly one frame");
    return;
  }
  // Accesses are counted on the live steps; the waits and bytes of both kinds of step.
  const double accesses = static_cast<double>(screen.port->accesses() - accesses0) / iterations;
  const double workUs = percentile(works, 0.5);
  const double workUsP90 = percentile(works, 0.9);
  st.counters["accesses"] = accesses;
  st.counters["wait_ms"] = (screen.clock.GetTickCount() - ticks0) / (2 * iterations);
  st.counters["step_us"] = percentile(steps, 0.5);
  st.counters["step_us_p90"] = percentile(steps, 0.9);
  st.counters["sim_us"] = percentile(simulator, 0.5);
  st.counters["replay_us"] = percentile(replays, 0.5);
  st.counters["work_us"] = workUs;
  st.counters["work_us_p90"] = workUsP90;
  st.counters["work_pct_port"] = 100.0 * workUs / accesses;  // a real port: 1 us an access
  st.counters["work_pct_port_p90"] = 100.0 * workUsP90 / accesses;
  st.counters["bytes"] = static_cast<double>(screen.mountBytes() - bytes0) / (2 * iterations);
  st.counters["pauses"] = static_cast<double>(screen.clock.pauses() - pauses0) / (2 * iterations);
  st.SetLabel(bidirectional ? "goal: work < 350 us, < 0.3 % of the port's time"
                            : "goal: work < 0.3 % of the port's time");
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
  SimulatorAlone alone(screen.options, trace, wait);
  std::uint32_t sink = 0;
  if (!alone.ready() || !alone.replayOnce(sink)) {
    st.SkipWithError("the recorded step does not replay on the simulator");
    return;
  }
  double idleUs = 0.0;
  for (auto _ : st) {
    if (!alone.replayOnce(sink)) {
      st.SkipWithError("the replay lost the camera");
      return;
    }
    st.PauseTiming();
    const auto t0 = Clock::now();
    alone.replayIdle(sink);
    idleUs += microseconds(Clock::now() - t0);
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
