// SPDX-License-Identifier: GPL-3.0-or-later
// One frame's work on the guiding screen while tracking: the measurement, the histogram,
// the guide update with its four bytes and three 5 ms pauses (on a test clock, so they
// cost no time), the energy plot, and the image, zoom and overlays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "sim/sim_camera.h"
#include "sim/sky.h"
#include "state/program_state.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval {
namespace {

// The mount's line: the program writes the slave, the benchmark drains the master.
struct Line {
  Line() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Line() {
    if (master >= 0) close(master);
  }
  void drain() {
    char buffer[256];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  }
  int master = -1;
  std::string slave;
};

// The program's windows on the simulated camera in a scratch directory (campar.dat is
// written there when the window goes), tracking the sky's guide star.
struct Screen {
  Screen() : previous(std::filesystem::current_path()) {
    char pattern[] = "/tmp/astreval-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      scratch = pattern;
      std::filesystem::current_path(scratch);
    }
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, line.slave);
    devices = std::make_unique<Devices>(Devices{&camera, clock, boxes, ports});
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    clock.set(view().exposureStart() + 500);
    for (int i = 0; i < 4; ++i) view().onTick();
    view().toggleTracking();
    line.drain();
  }
  ~Screen() {
    window.reset();
    std::filesystem::current_path(previous);
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
  CameraView& view() { return window->cameraView(); }

  std::filesystem::path previous;
  std::filesystem::path scratch;
  Line line;
  TestTickClock clock{1000};
  Sky sky{SkySettings{}};
  SimCamera camera{sky, clock, SimCamera::Settings{}};
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

void BM_ShowFrameTracking(benchmark::State& st) {
  Screen screen;
  if (!screen.view().tracking() || !screen.view().serialLink().isOpen()) {
    st.SkipWithError("not tracking on an open line");
    return;
  }
  for (auto _ : st) {
    screen.view().showFrame();
    screen.line.drain();
  }
  benchmark::DoNotOptimize(screen.state.starX);
}
BENCHMARK(BM_ShowFrameTracking)->Unit(benchmark::kMicrosecond);

// The drawing alone: 240 palette rows, the zoom, two blits and the overlays.
void BM_DrawImage(benchmark::State& st) {
  Screen screen;
  for (auto _ : st) screen.view().drawImage();
  benchmark::DoNotOptimize(screen.view().surface().constBits());
}
BENCHMARK(BM_DrawImage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
