// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <memory>

#include "guiding/serial_link.h"
#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval::testing {

// The program's main window in a scratch directory, every COM port on one
// pseudo-terminal, boxes recorded, time on a test clock. Without a port the camera is
// absent. The view's timer is stopped: the tests tick by hand.
struct ViewRig {
  explicit ViewRig(std::uint32_t start = 1000) : clock(start) {}
  ~ViewRig() { close(); }

  static ComPortMap portsOn(const PtyPair& pty) {
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, pty.slavePath());
    return ports;
  }

  // cameraPort: nullptr for no camera; it outlives the window.
  MainWindow& open(PortIo* cameraPort = nullptr) {
    close();
    devices = std::make_unique<Devices>(Devices{cameraPort, clock, boxes, portsOn(line)});
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    return *window;
  }
  // Another frame source than the parallel port's; it outlives the window.
  MainWindow& openWith(FrameSource& source) {
    close();
    devices = std::make_unique<Devices>(Devices{.cameraPort = nullptr,
                                                .clock = clock,
                                                .messages = boxes,
                                                .comPorts = portsOn(line),
                                                .frameSource = &source});
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();
    return *window;
  }
  void close() {
    window.reset();
    devices.reset();
  }
  CameraView& view() { return window->cameraView(); }

  ScratchDir dir;
  PtyPair line;
  TestTickClock clock;
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

inline void sendMouse(QWidget& widget, QEvent::Type type, int x, int y, Qt::MouseButton button,
                      Qt::MouseButtons held) {
  const QPointF local(x, y);
  QMouseEvent event(type, local, widget.mapToGlobal(local), button, held, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

inline void click(QWidget& widget, int x, int y) {
  sendMouse(widget, QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton);
  sendMouse(widget, QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton);
}

inline std::uint32_t pixel(const QImage& image, int x, int y) {
  return static_cast<std::uint32_t>(image.pixel(x, y));
}

}  // namespace astreval::testing
