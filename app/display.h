// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace astreval {

// Qt ends a program that cannot open a display with an abort and a page of text; the
// program says so in one line instead, and ends with status 1.

// The line to print when the environment names no display for the platform Qt would
// use; empty when it does (or when the platform needs none, like offscreen).
QString noDisplayMessage(const QByteArray& qpaPlatform, const QByteArray& display,
                         const QByteArray& waylandDisplay);

// Held while QApplication is constructed: Qt's messages are kept back, and a platform
// plugin that fails to start (a DISPLAY naming no server) prints the one line and ends
// the program with status 1. Afterwards the kept messages are printed as Qt would have.
class DisplayGuard {
 public:
  DisplayGuard();
  ~DisplayGuard();
  DisplayGuard(const DisplayGuard&) = delete;
  DisplayGuard& operator=(const DisplayGuard&) = delete;

 private:
  QtMessageHandler previous_;
};

}  // namespace astreval
