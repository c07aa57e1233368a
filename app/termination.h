#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace astreval {

// SIGTERM and SIGINT (a shutdown, Ctrl-C in the terminal) close the program the normal
// way, so that campar.dat is written as after closing the window. The signals are blocked
// and read from a signalfd on the GUI thread. Block them with blockTerminationSignals()
// before any thread starts, so that every thread inherits the mask.
class Termination {
 public:
  explicit Termination(std::function<void()> close);
  ~Termination();
  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

  static void blockTerminationSignals();

 private:
  std::function<void()> close_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace astreval
