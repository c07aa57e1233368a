// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/display.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace astreval {

namespace {

constexpr const char* kHeadless =
    "run it under xvfb-run (xvfb-run -a astreval ...), or try it on the simulator with "
    "bash scripts/run-simulator, which starts --simulate under Xvfb";

QStringList keptMessages;

void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr,
                 "astreval: no display: Qt could not open one (DISPLAY=%s, WAYLAND_DISPLAY=%s, "
                 "QT_QPA_PLATFORM=%s); %s\n",
                 qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData(),
                 qgetenv("QT_QPA_PLATFORM").constData(), kHeadless);
    std::fflush(stderr);
    std::_Exit(1);
  }
  keptMessages << qFormatLogMessage(type, context, text);
}

}  // namespace

QString noDisplayMessage(const QByteArray& qpaPlatform, const QByteArray& display,
                         const QByteArray& waylandDisplay) {
  if (qpaPlatform.isEmpty()) {
    // Qt takes xcb, or Wayland in a Wayland session.
    if (!display.isEmpty() || !waylandDisplay.isEmpty()) return {};
    return QString("astreval: no display: DISPLAY and WAYLAND_DISPLAY are both unset; %1")
        .arg(kHeadless);
  }
  // "xcb", "wayland;xcb", "offscreen": only xcb is known to need DISPLAY here; whether a
  // Wayland compositor answers is left to Qt (and to DisplayGuard).
  for (const QByteArray& name : qpaPlatform.split(';')) {
    if (!name.startsWith("xcb") || !display.isEmpty()) return {};
  }
  return QString("astreval: no display: QT_QPA_PLATFORM is %1 and DISPLAY is unset; %2")
      .arg(QString::fromLocal8Bit(qpaPlatform), kHeadless);
}

DisplayGuard::DisplayGuard() : previous_(qInstallMessageHandler(keepMessage)) {}

DisplayGuard::~DisplayGuard() {
  qInstallMessageHandler(previous_);
  for (const QString& message : keptMessages)
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  keptMessages.clear();
}

}  // namespace astreval
