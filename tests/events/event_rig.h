// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHostAddress>
#include <memory>
#include <stdexcept>
#include <string>

#include "events/event_monitor.h"
#include "events/event_server.h"
#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "sim/sim_camera.h"
#include "sim/sim_mount.h"
#include "sim/sim_options.h"
#include "sim/sky.h"
#include "state/program_state.h"
#include "tests/support/protocol_client.h"
#include "tests/support/scratch_dir.h"
#include "view/camera_view.h"
#include "view/camera_view_control.h"
#include "view/devices.h"

namespace astreval::testing {

// The program's windows on the built-in sky, camera and mount (the mount's line a
// pseudo-terminal), with the event server on a free loopback port, its monitor among the
// cycle's observers and the control on the camera view, as the entry point puts them
// together. Time is a test clock; frame() runs one tick.
struct EventRig {
  // A guide star bright enough that no 50 ms frame loses it: the star is lost here only
  // when a test wants it lost.
  static SkySettings brightStar() {
    SkySettings s;
    s.guideStarFlux = 6 * 176000.0;  // electrons per second
    return s;
  }
  // rotation: the camera turned on the telescope, degrees, as --sim-rotation turns it.
  explicit EventRig(SkySettings skySettings = brightStar(), MountSettings mountSettings = {},
                    double rotation = 0.0)
      : clock(1000), sky(skySettings), camera(sky, clock, SimCamera::Settings{}) {
    std::string error;
    mount = SimMount::open(mountSettings, clock, &error);
    if (!mount) throw std::runtime_error(error);
    turn.rotation = rotation;
    camera.setBeforeExposure([this] {
      mount->poll();
      sky.setPointing(turn.cameraView(mount->offset()));
    });
    sky.setPointingSource([this](double ms) { return turn.cameraView(mount->offsetAt(ms)); });
    ComPortMap ports;
    for (int port = 1; port <= 4; ++port) ports.map(port, mount->slavePath());
    devices = std::make_unique<Devices>(Devices{&camera, clock, boxes, ports});
    devices->paramFile = (dir.path() / "campar.dat").string();
    window = std::make_unique<MainWindow>(state, *devices);
    view().stopTimer();

    server = std::make_unique<EventServer>(
        ErrorReport("astreval", [this](const std::string& l) { reported.push_back(l); }));
    if (!server->listen({QHostAddress(QHostAddress::LocalHost), 0}))
      throw std::runtime_error("no port");
    MainWindow* shown = window.get();
    control = std::make_unique<CameraViewControl>(
        view(), state, CameraViewControl::Names{"sim camera", "sim mount", "night"},
        [shown] { shown->ShowExposure(); },
        [this] {
          closeAsked = true;
          window->close();  // as the entry point's close does: campar.dat is written
        });
    monitor = std::make_unique<EventMonitor>(
        *control, clock, EventMonitor::Identity{"testhost", server->instance(), "9.9"},
        [this](const QByteArray& line) { server->broadcast(line); });
    monitor->seedDither(7);
    server->setGreeting([this] { return monitor->greeting(); });
    server->setRequestHandler([this](const QByteArray& line) { return monitor->handle(line); });
    devices->observers.push_back(monitor.get());
  }
  ~EventRig() {
    clients.clear();
    window.reset();  // the cycle tells the monitor that tracking ended
    monitor.reset();
    control.reset();
    server.reset();
  }

  CameraView& view() { return window->cameraView(); }
  quint16 port() const { return server->port(); }

  // One tick of timer 1 after its period.
  void frame() {
    clock.advance(static_cast<std::uint32_t>(view().timerPeriod()));
    view().onTick();
  }
  // Ticks (reading the clients between them) until done() holds, at most frames ticks.
  bool framesUntil(const std::vector<ProtocolClient*>& clients, const std::function<bool()>& done,
                   int frames) {
    for (int i = 0; i < frames; ++i) {
      if (pumpUntil(clients, done, 2)) return true;
      frame();
    }
    return pumpUntil(clients, done, 200);
  }
  // The first frames: the start-up box, then a star measured in the window.
  void start() {
    clock.set(view().exposureStart() + 500);
    for (int i = 0; i < 4; ++i) frame();
  }
  // The opening of most tests: the first frames, then a client connected. The client is
  // the rig's, closed before the server.
  ProtocolClient& startWithClient() {
    start();
    clients.push_back(std::make_unique<ProtocolClient>(port()));
    return *clients.back();
  }
  // A guide request with these parameters, then ticks until done() holds, at most frames.
  bool guideUntil(ProtocolClient& client, const QJsonValue& params,
                  const std::function<bool()>& done, int frames) {
    client.request("guide", params);
    return framesUntil({&client}, done, frames);
  }

  ScratchDir dir;
  TestTickClock clock;
  Sky sky;
  SimCamera camera;
  std::unique_ptr<SimMount> mount;
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<EventServer> server;
  std::unique_ptr<CameraViewControl> control;
  std::unique_ptr<EventMonitor> monitor;
  std::vector<std::string> reported;  // the server's stderr lines
  bool closeAsked = false;
  SimOptions turn;  // only its camera's angle
  std::vector<std::unique_ptr<ProtocolClient>> clients;
};

// The answer to a request, once it has come.
inline QJsonObject answerTo(EventRig& rig, ProtocolClient& client, int id, int frames = 0) {
  if (frames > 0) {
    rig.framesUntil(
        {&client}, [&] { return client.answered(id); }, frames);
  } else {
    pumpUntil({&client}, [&] { return client.answered(id); });
  }
  return client.answered(id) ? client.answers.at(id) : QJsonObject{};
}

inline QJsonObject settle(double pixels, double time, double timeout) {
  return QJsonObject{{"pixels", pixels}, {"time", time}, {"timeout", timeout}};
}

}  // namespace astreval::testing
