// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <poll.h>

#include <QApplication>
#include <QMouseEvent>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guiding/serial_link.h"
#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "sim/sim_camera.h"
#include "sim/sky.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "ui/label_button.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval::testing {

// The whole program in a scratch directory, on the simulated camera, with every COM port
// on one pseudo-terminal whose master the test reads, boxes recorded and time on a test
// clock. Timer 1 is stopped: the tests tick by hand, so every loop is bounded by them.
struct GuidingSite {
  static ComPortMap allPortsOn(const std::string& device) {
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, device);
    return ports;
  }

  // Starts the program; a camera may be built first (or none: no camera).
  MainWindow& open(const ComPortMap& ports) {
    window.reset();
    devices = std::make_unique<Devices>(Devices{camera.get(), clock, boxes, ports});
    devices->mountOutput = mountOutput;
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    return *window;
  }
  MainWindow& open() { return open(allPortsOn(line.slavePath())); }
  void makeCamera(const SimCamera::Settings& settings) {
    camera = std::make_unique<SimCamera>(sky, clock, settings);
  }
  // Shuts the program down as closing the main window does (campar.dat is written).
  void close() {
    window.reset();
    devices.reset();
  }
  CameraView& view() { return window->cameraView(); }

  // The first tick (start-up box, first exposure), two frames, a click on the star, one
  // frame to centre it, then "Track".
  void startTracking() {
    clock.set(view().exposureStart() + CameraView::kFirstTickPeriodMs);
    view().onTick();
    for (int i = 0; i < 2; ++i) frame();
    clickAt(state.windowLeft + state.starX, state.windowTop + state.starY);
    frame();
    view().trackButton().click();
  }

  // One tick one timer period later. A short exposure reads its frame at once; a long
  // one waits out its exposure on the test clock first.
  void frame() {
    clock.advance(static_cast<std::uint32_t>(view().timerPeriod()));
    view().onTick();
  }

  void clickAt(int x, int y) {
    const QPointF at(x, y);
    QMouseEvent press(QEvent::MouseButtonPress, at, view().mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, view().mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view(), &release);
  }
  void moveMouse(int x, int y) {
    const QPointF at(x, y);
    QMouseEvent move(QEvent::MouseMove, at, view().mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&view(), &move);
  }

  // Declared in the order they are needed; the window goes first.
  ScratchDir dir;
  TestTickClock clock{1000};
  Sky sky{SkySettings{}};
  std::unique_ptr<SimCamera> camera;
  MountOutput* mountOutput = nullptr;  // the devices' mount output; none: the serial bytes
  PtyPair line;
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

// Adds what the master holds now to bytes; while fewer than `expected` have come, waits
// a bounded number of short polls, since a pseudo-terminal may hand bytes over a little
// after they were written.
inline void readLine(PtyPair& line, std::vector<std::uint8_t>& bytes, std::size_t expected) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::vector<std::uint8_t> more = line.readAvailable();
    bytes.insert(bytes.end(), more.begin(), more.end());
    if (bytes.size() >= expected) return;
    pollfd p{line.masterFd(), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}
inline std::vector<std::uint8_t> readLine(PtyPair& line, std::size_t expected) {
  std::vector<std::uint8_t> bytes;
  readLine(line, bytes, expected);
  return bytes;
}

// Groups of four correction bytes and single trigger bytes, as read off the line.
struct LineParse {
  std::uint64_t groups = 0;
  std::uint64_t stars = 0;   // '*'
  std::uint64_t pluses = 0;  // '+'
  bool ok = true;
  std::size_t badAt = 0;  // the first byte that fits nowhere
};

// A group is X command (bit 1 clear), X end mark (0 or 1), Y command (bit 1 set), Y end
// mark (2 or 3). Between groups only '*' or '+' may stand: both have bit 1 set, so they
// can never be taken for the start of a group, and inside a group they fit no slot but
// the third, where the byte after them would then fail the fourth slot or the next start.
inline LineParse parseLine(const std::vector<std::uint8_t>& bytes) {
  LineParse out;
  std::size_t i = 0;
  auto fail = [&](std::size_t at) {
    out.ok = false;
    out.badAt = at;
    return out;
  };
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b == 0x2A || b == 0x2B) {
      ++(b == 0x2A ? out.stars : out.pluses);
      ++i;
      continue;
    }
    if ((b & 0x02) != 0 || i + 4 > bytes.size()) return fail(i);
    if (bytes[i + 1] > 1) return fail(i + 1);
    if ((bytes[i + 2] & 0x02) == 0) return fail(i + 2);
    if (bytes[i + 3] != 2 && bytes[i + 3] != 3) return fail(i + 3);
    ++out.groups;
    i += 4;
  }
  return out;
}

}  // namespace astreval::testing
