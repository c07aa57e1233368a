// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/display.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/error_report.h"

namespace astreval {

namespace {

// The hint for this program, computed once (the Qt message handler below prints it too).
const QByteArray& headless() {
  static const QByteArray text =
      headlessHint(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).toLocal8Bit();
  return text;
}

QStringList keptMessages;

void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // The line is flushed before the program ends.
    ErrorReport()("no display: Qt could not open one (DISPLAY=" + qgetenv("DISPLAY").toStdString() +
                  ", WAYLAND_DISPLAY=" + qgetenv("WAYLAND_DISPLAY").toStdString() +
                  ", QT_QPA_PLATFORM=" + qgetenv("QT_QPA_PLATFORM").toStdString() + "); " +
                  headless().toStdString());
    std::_Exit(1);
  }
  keptMessages << qFormatLogMessage(type, context, text);
}

}  // namespace

QString headlessHint(const QString& executable) {
  const QString general = QStringLiteral(
      "run it under xvfb-run (xvfb-run -a astreval ...), or try it on the simulator with "
      "xvfb-run -a astreval --simulate");
  // A build tree has CMake's cache beside the program, naming the source checkout.
  QFile cache(QFileInfo(executable).dir().filePath(QStringLiteral("CMakeCache.txt")));
  if (executable.isEmpty() || !cache.open(QIODevice::ReadOnly | QIODevice::Text)) return general;
  const QByteArray key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (!cache.atEnd()) {
    const QByteArray line = cache.readLine(4096).trimmed();
    if (!line.startsWith(key)) continue;
    const QString script =
        QDir(QString::fromLocal8Bit(line.mid(key.size()))).filePath("scripts/run-simulator");
    if (!QFileInfo(script).isFile()) return general;
    return QStringLiteral(
               "run it under xvfb-run (xvfb-run -a astreval ...), or try it on the simulator "
               "with bash %1, which starts --simulate under Xvfb")
        .arg(script);
  }
  return general;
}

QString noDisplayMessage(const QByteArray& qpaPlatform, const QByteArray& display,
                         const QByteArray& waylandDisplay) {
  if (qpaPlatform.isEmpty()) {
    // Qt takes xcb, or Wayland in a Wayland session.
    if (!display.isEmpty() || !waylandDisplay.isEmpty()) return {};
    return QString("astreval: no display: DISPLAY and WAYLAND_DISPLAY are both unset; %1")
        .arg(QString::fromLocal8Bit(headless()));
  }
  // "xcb", "wayland;xcb", "offscreen": only xcb is known to need DISPLAY here; whether a
  // Wayland compositor answers is left to Qt (and to DisplayGuard).
  for (const QByteArray& name : qpaPlatform.split(';')) {
    if (!name.startsWith("xcb") || !display.isEmpty()) return {};
  }
  return QString("astreval: no display: QT_QPA_PLATFORM is %1 and DISPLAY is unset; %2")
      .arg(QString::fromLocal8Bit(qpaPlatform), QString::fromLocal8Bit(headless()));
}

DisplayGuard::DisplayGuard() : previous_(qInstallMessageHandler(keepMessage)) {}

DisplayGuard::~DisplayGuard() {
  qInstallMessageHandler(previous_);
  // Qt's own lines, passed on as Qt wrote them.
  const ErrorReport report;
  for (const QString& message : keptMessages) report.line(message.toLocal8Bit().toStdString());
  keptMessages.clear();
}

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

BlockedCloseWatch::BlockedCloseWatch(std::function<void()> onBlockedClose)
    : onBlockedClose_(std::move(onBlockedClose)) {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  wmProtocols_ = atomNamed(x11->connection(), "WM_PROTOCOLS");
  wmDeleteWindow_ = atomNamed(x11->connection(), "WM_DELETE_WINDOW");
  if (wmProtocols_ == XCB_ATOM_NONE || wmDeleteWindow_ == XCB_ATOM_NONE) return;
  QCoreApplication::instance()->installNativeEventFilter(this);
  installed_ = true;
}

BlockedCloseWatch::BlockedCloseWatch(std::uint32_t wmProtocols, std::uint32_t wmDeleteWindow,
                                     std::function<void()> onBlockedClose)
    : onBlockedClose_(std::move(onBlockedClose)),
      wmProtocols_(wmProtocols),
      wmDeleteWindow_(wmDeleteWindow) {}

BlockedCloseWatch::~BlockedCloseWatch() {
  if (installed_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool BlockedCloseWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || message == nullptr || wmProtocols_ == 0 || !window_)
    return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  if (client->format != 32 || client->type != wmProtocols_ ||
      client->data.data32[0] != wmDeleteWindow_)
    return false;
  if (!window_->isVisible() || client->window != static_cast<xcb_window_t>(window_->winId()))
    return false;
  // Unblocked, Qt delivers the close itself (and the window saves and ends the program).
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || modal->window() == window_) return false;
  // The boxes' and dialogs' own loops are running: the ending is done from the event loop,
  // not from inside the platform's event handling.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [end = onBlockedClose_] { end(); }, Qt::QueuedConnection);
  return true;
}

}  // namespace astreval
