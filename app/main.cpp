// SPDX-License-Identifier: GPL-3.0-or-later
// Astreval's entry point: chooses the platform (hardware or the built-in simulator, and
// which device stands behind each COM port), then runs the main window.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextStream>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/display.h"
#include "app/indi_devices.h"
#include "app/instance_lock.h"
#include "app/termination.h"
#include "events/event_monitor.h"
#include "events/event_server.h"
#include "guiding/param_file.h"
#include "panel/main_window.h"
#include "platform/direct_port.h"
#include "platform/error_report.h"
#include "platform/ppdev_port.h"
#include "platform/signal_bridge.h"
#include "platform/tick_clock.h"
#include "record/frame_recorder.h"
#include "record/guide_log.h"
#include "record/replay_source.h"
#include "sim/sim_options.h"
#include "state/program_state.h"
#include "ui/fonts.h"
#include "ui/guide_window.h"
#include "ui/qt_message_boxes.h"
#include "view/camera_view.h"
#include "view/camera_view_control.h"
#include "view/devices.h"

using namespace astreval;

namespace {

void printTo(std::FILE* stream, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stream);
}

// The program's lines on standard error, in the user's encoding as the rest of its output.
void say(const QString& message) {
  ErrorReport()(message.toLocal8Bit().toStdString());
}

// The window while the main loop may run. Qt ends the program with exit() when the
// display goes away; the window's destructor does not run then, so campar.dat is written
// from here, unless closing the window wrote it (or said why it could not) already.
MainWindow* gRunningWindow = nullptr;

void saveOnExit() {
  MainWindow* window = gRunningWindow;
  gRunningWindow = nullptr;
  if (window != nullptr) window->cameraView().saveOnExit();
}

}  // namespace

int main(int argc, char** argv) {
  Termination::blockTerminationSignals();
  // A reader that goes away (a pipe, a socket: the INDI server's) must not end the program
  // before campar.dat is saved: its write fails with EPIPE instead, and the writer says so.
  std::signal(SIGPIPE, SIG_IGN);

  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine line = parseCommandLine(arguments);
  if (!line.error.isEmpty()) {
    say(line.error);
    ErrorReport().line("(astreval --help lists the options)");
    return 2;
  }
  if (line.help) {
    printTo(stdout, helpText());
    return 0;
  }
  if (line.version) {
    printTo(stdout, versionText());
    return 0;
  }
  const QString noDisplay =
      noDisplayMessage(qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"));
  if (!noDisplay.isEmpty()) {
    ErrorReport().line(noDisplay.toLocal8Bit().toStdString());  // it names the program
    return 1;
  }
  if (line.userSettings && !QDir().mkpath(line.settingsDir)) {
    say("cannot make the settings folder " + line.settingsDir);
    return 1;
  }

  std::optional<DisplayGuard> guard(std::in_place);
  QApplication app(argc, argv);
  guard.reset();
  // Qt took every category from the user's locale; numbers stay the C locale's, so that the
  // guide log, the FITS cards, INDI and standard error never write "0,607" for 0.607.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("Vizelle");
  registerApplicationFonts();

  SystemTickClock clock;
  QtMessageBoxes messages;
  ComPortMap comPorts;

  // The signal handlers outlive the window: the window writes campar.dat as it goes, and a
  // trigger arriving after the handlers were put back would end the program before that.
  std::unique_ptr<MainWindow> window;
  SignalBridge triggers([&window](std::uint8_t byte) {
    if (window) window->cameraView().externalByte(byte);
  });
  // Close as the user would, so that the camera view writes campar.dat on the way out. A
  // box or dialog may be open (the start-up ones included, before the window even exists):
  // they close, no new one opens, and every event loop ends.
  const auto endProgram = [&window, &messages] {
    messages.dismissAll();
    if (window) window->close();
    QApplication::closeAllWindows();
    QCoreApplication::quit();
  };
  Termination termination(endProgram);
  // The window manager's close of the main window while a box blocks it ends it the same way.
  BlockedCloseWatch closeWatch(endProgram);

  // The lock comes before any file is opened for writing (the guide log, the recording): a
  // start that is refused must leave the running program's files as they are.
  const InstanceLock lock(instanceLockPath(line.paramFile()));
  if (!lock.explanation().isEmpty()) say(lock.explanation());
  if (lock.result() == InstanceLock::Result::TakenByAnother) {
    messages.show("Astreval est déjà lancé dans ce dossier", "Erreur");
    return 1;
  }

  // The camera's port: the simulator, or the hardware through ppdev or direct access. A
  // port that cannot be opened means no camera, as an absent one does.
  std::unique_ptr<SimRig> rig;
  std::unique_ptr<PortIo> hardware;
  std::unique_ptr<QSocketNotifier> mountLine;
  CameraPort cameraPort;  // made from the concrete port, for the frame transfers
  if (line.simulate) {
    std::string error;
    rig = buildSimRig(line.sim, clock, &error);
    if (!rig) {
      say("the simulator cannot start: " + QString::fromStdString(error));
      return 1;
    }
    cameraPort = rig->camera.get();
    // The simulated mount's line becomes every COM port not mapped on the command line,
    // so the bytes really cross a serial line whichever port campar.dat selects.
    for (int port = 1; port <= 4; ++port) comPorts.map(port, rig->mount->slavePath());
    mountLine = std::make_unique<QSocketNotifier>(rig->mount->masterFd(), QSocketNotifier::Read);
    QObject::connect(mountLine.get(), &QSocketNotifier::activated, [&rig] { rig->mount->poll(); });
  } else if (line.replayDir.empty() && line.indiCamera.empty()) {
    // A replay or an INDI camera needs no camera port.
    std::string reason;
    if (line.backend == CommandLine::Backend::Direct) {
      std::unique_ptr<DirectPort> port = DirectPort::open(reason);
      if (port) cameraPort = port.get();
      hardware = std::move(port);
    } else {
      std::unique_ptr<PpdevPort> port = PpdevPort::open(line.parport, reason);
      if (port) cameraPort = port.get();
      hardware = std::move(port);
    }
    if (!hardware) say("no camera port: " + QString::fromStdString(reason));
  }
  for (int port = 1; port <= 4; ++port) {
    const auto& device = line.comDevices[static_cast<std::size_t>(port - 1)];
    if (device) comPorts.map(port, *device);
  }

  ProgramState state;
  Devices devices{cameraPort, clock, messages, comPorts};
  devices.paramFile = line.paramFile();

  // The guide log, on unless refused; a file that cannot be written costs one line on
  // standard error, and guiding goes on.
  std::unique_ptr<GuideLog> guideLog;
  if (!line.noGuideLog) {
    GuideLogPlace place{line.guideLog, false, false};
    if (line.guideLog.empty()) {
      // From the menu (--user-settings) the logs go with the user's state files, not into
      // the home folder, and a run that never tracks makes none.
      const std::string folder = line.userSettings ? GuideLog::userLogFolder() + "/" : "";
      place = {folder + GuideLog::defaultFileName("astreval", std::time(nullptr)), true,
               line.userSettings};
    }
    guideLog = std::make_unique<GuideLog>(
        place, "astreval", versionText().section(' ', 1).trimmed().toStdString(), ErrorReport());
    if (guideLog->active()) devices.observers.push_back(guideLog.get());
  }
  std::unique_ptr<FrameRecorder> recorder;
  if (!line.recordDir.empty()) {
    recorder = std::make_unique<FrameRecorder>(
        line.recordDir, versionText().trimmed().toStdString(), ErrorReport());
    if (recorder->ok()) devices.observers.push_back(recorder.get());
  }
  // A replay is the camera: it stands in for the parallel port's.
  std::unique_ptr<ReplaySource> replay;
  if (!line.replayDir.empty()) {
    replay = std::make_unique<ReplaySource>(
        line.replayDir, line.replayAtMax ? ReplaySource::Speed::Max : ReplaySource::Speed::Recorded,
        clock, ErrorReport());
    devices.frameSource = replay.get();
  }

  // The INDI camera and mount, on one connection to their server. With --indi-camera the
  // frames come from the INDI camera instead of the parallel port; with --indi-mount the
  // corrections go to the server as timed pulses, and the serial line stays as campar.dat
  // chooses it, for the SIGUSR1/SIGUSR2 bytes. They outlive the window.
  const std::unique_ptr<IndiDevices> indi =
      IndiDevices::fromCommandLine(line, driftSpeedsOf(window), clock);
  if (indi && indi->camera()) devices.frameSource = indi->camera();
  if (indi && indi->mount()) devices.mountOutput = indi->mountOutput();
  if (indi) devices.unattendedStart = true;
  devices.fineGuiding = line.fineGuiding.value_or(indi && indi->camera());
  devices.fineSettings = line.fineSettings;
  // The built-in sky then follows the INDI telescope's coordinates as well.
  if (indi && indi->mount() && rig) indi->mount()->followWith(rig->followed);
  // The log's "Mount = " line names where the pulses go; its durations are the pulses' ms.
  if (guideLog && indi && indi->mount()) {
    guideLog->setMountName("INDI " + line.indiMount + " on " + line.indiHost + ":" +
                           std::to_string(line.indiPort) + " (timed pulses)");
  }
  if (guideLog && indi) indi->logTo(*guideLog);

  // What the recorded frames' INSTRUME and TELESCOP cards name.
  const std::string cameraName = !line.indiCamera.empty()  ? "INDI " + line.indiCamera
                                 : !line.replayDir.empty() ? "replay of " + line.replayDir
                                 : line.simulate ? std::string("Astreval simulated QuickCam")
                                                 : std::string("QuickCam (parallel port)");
  if (recorder) {
    recorder->setInstrument(cameraName);
    if (indi && indi->mount()) recorder->setMountName("INDI " + line.indiMount);
  }

  // The event server: imaging programs watch and drive the guider through it. One that cannot listen costs a line, no more.
  std::unique_ptr<EventServer> eventServer;
  if (!line.eventServerOff) {
    eventServer = std::make_unique<EventServer>();
    EventServer::Place place{QHostAddress(line.eventServerAddress), std::nullopt};
    if (line.eventServerPort) place.port = static_cast<quint16>(*line.eventServerPort);
    if (!eventServer->listen(place)) eventServer.reset();
  }
  std::unique_ptr<EventMonitor> eventMonitor;

  // The monitor needs the window to act through; it joins the cycle's observers before the
  // first tick, which only the main loop runs.
  std::unique_ptr<CameraViewControl> eventControl;
  window = std::make_unique<MainWindow>(state, devices);
  gRunningWindow = window.get();
  // The log's rows say no pulse went out while the guider holds its corrections (paused, or
  // the guide output disabled by an imaging program).
  if (guideLog) {
    guideLog->setGuiderSending([shown = QPointer<MainWindow>(window.get())] {
      return !shown || shown->cameraView().guider().sending();
    });
  }
  if (eventServer) {
    const QString settingsFolder =
        line.settingsDir.isEmpty() ? QDir::currentPath() : line.settingsDir;
    CameraViewControl::Names names{
        cameraName,
        indi && indi->mount() ? "INDI " + line.indiMount : std::string("serial line (campar.dat)"),
        QFileInfo(settingsFolder).fileName().toStdString()};
    MainWindow* shown = window.get();
    eventControl = std::make_unique<CameraViewControl>(
        window->cameraView(), state, names, [shown] { shown->ShowExposure(); }, endProgram);
    EventMonitor::Identity identity{QHostInfo::localHostName().toStdString(),
                                    eventServer->instance(),
                                    versionText().section(' ', 1).trimmed().toStdString()};
    EventServer* server = eventServer.get();
    eventMonitor = std::make_unique<EventMonitor>(
        *eventControl, clock, identity, [server](const QByteArray& l) { server->broadcast(l); });
    EventMonitor* monitor = eventMonitor.get();
    server->setGreeting([monitor] { return monitor->greeting(); });
    server->setRequestHandler([monitor](const QByteArray& l) { return monitor->handle(l); });
    devices.observers.push_back(monitor);
  }
  closeWatch.watch(window.get());
  std::atexit(saveOnExit);
  int status = 0;
  // A signal read by a start-up box has already closed what there was to close.
  if (!termination.requested()) {
    if (indi && indi->mount()) {
      // The calibration follows the mount's declination and pier side as its driver says.
      IndiMount* mount = indi->mount();
      window->cameraView().cycle().setMountPointing([mount] { return mount->pointing(); });
    }
    if (indi) indi->start();
    window->show();
    status = app.exec();
  }
  gRunningWindow = nullptr;
  window.reset();  // tells the monitor that tracking ended, while its clients are there
  return status;
}
