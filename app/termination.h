// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace astreval {

// SIGTERM, SIGINT and SIGHUP (a shutdown, Ctrl-C, the terminal closed) close the program
// the normal way, so that campar.dat is written as after closing the window. The signals
// are blocked and read from a signalfd on the GUI thread. Block them with
// blockTerminationSignals() before any thread starts, so that every thread inherits the
// mask.
//
// The signal is read by whichever event loop runs: the main one, or that of a box or
// dialog open at the time, start-up included. requested() then stays true, so an entry
// point still on its way up knows not to start its main loop.
class Termination {
 public:
  explicit Termination(std::function<void()> close);
  ~Termination();
  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

  static void blockTerminationSignals();

  bool requested() const { return requested_; }

 private:
  std::function<void()> close_;
  int fd_ = -1;
  bool requested_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace astreval
