// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QtGlobal>
#include <cstdint>
#include <functional>

namespace astreval {

// Qt ends a program that cannot open a display with an abort and a page of text; the
// program says so in one line instead, and ends with status 1.

// What to do without a display, for the program at executable: xvfb-run, and the source
// checkout's scripts/run-simulator only when the program is the one a build tree made.
QString headlessHint(const QString& executable);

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

// Closing the main window ends the program, even while a box or dialog is open. Qt drops
// the window manager's close request (WM_DELETE_WINDOW on X11) for a window that a modal
// box blocks, so on X11 the program reads that request itself: a close of the watched
// window while a modal widget blocks it calls onBlockedClose (queued, from the event
// loop), which ends the program as SIGTERM does. Without a modal widget Qt's own handling
// runs, as before. (Other platforms keep Qt's behaviour.)
class BlockedCloseWatch final : public QAbstractNativeEventFilter {
 public:
  // Installs itself on the application when it runs on X11; the atoms are the server's.
  explicit BlockedCloseWatch(std::function<void()> onBlockedClose);
  // With given atoms and no server, for a test that hands it events itself.
  BlockedCloseWatch(std::uint32_t wmProtocols, std::uint32_t wmDeleteWindow,
                    std::function<void()> onBlockedClose);
  ~BlockedCloseWatch() override;
  BlockedCloseWatch(const BlockedCloseWatch&) = delete;
  BlockedCloseWatch& operator=(const BlockedCloseWatch&) = delete;

  void watch(QWidget* window) { window_ = window; }
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void()> onBlockedClose_;
  QPointer<QWidget> window_;
  std::uint32_t wmProtocols_ = 0;  // atoms; 0: not on X11, nothing is watched
  std::uint32_t wmDeleteWindow_ = 0;
  bool installed_ = false;
};

}  // namespace astreval
