#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace astreval {

// Brings the two trigger signals another program may send into the GUI thread: SIGUSR1
// stands for "*" (0x2A), SIGUSR2 for "+" (0x2B). The handlers only write one byte into a
// pipe; a socket notifier reads it back and hands each byte to send, one call per signal,
// between two event-loop handlers, so a byte never lands inside a correction group.
//
// One bridge per process: a second one installs nothing and reports !active(). The old
// handlers come back when the active bridge is destroyed.
class SignalBridge {
 public:
  static constexpr std::uint8_t kUsr1Byte = 0x2A;  // "*"
  static constexpr std::uint8_t kUsr2Byte = 0x2B;  // "+"

  explicit SignalBridge(std::function<void(std::uint8_t)> send);
  ~SignalBridge();
  SignalBridge(const SignalBridge&) = delete;
  SignalBridge& operator=(const SignalBridge&) = delete;

  bool active() const { return notifier_ != nullptr; }

 private:
  void drain();

  std::function<void(std::uint8_t)> send_;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldUsr1_ {};
  struct sigaction oldUsr2_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace astreval
