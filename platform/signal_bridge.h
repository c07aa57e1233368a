// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace astreval {

// Brings the two trigger signals another program may send into the GUI thread: SIGUSR1
// stands for "*" (0x2A), SIGUSR2 for "+" (0x2B). The handlers only write one byte into a
// pipe; a socket notifier reads it back and hands each byte to send, one call per signal,
// between two event-loop handlers, so a byte never lands inside a correction group. At
// most kMaxBytesPerTurn bytes are handed over per turn of the event loop, the rest on the
// next turns: a flood of signals cannot hold the loop, and frames keep coming. After each
// batch the GUI thread takes no more of the two signals for kHoldMs: they wait, merged as
// pending signals of one kind are, so that a flood cannot take the thread's time either.
//
// One bridge per process: a second one installs nothing and reports !active(). The old
// handlers come back when the active bridge is destroyed.
class SignalBridge {
 public:
  static constexpr std::uint8_t kUsr1Byte = 0x2A;  // "*"
  static constexpr std::uint8_t kUsr2Byte = 0x2B;  // "+"
  // Each byte is a write to the serial line, a few microseconds: a batch stays well under
  // a millisecond.
  static constexpr int kMaxBytesPerTurn = 64;
  static constexpr int kHoldMs = 1;  // of the event loop's time

  explicit SignalBridge(std::function<void(std::uint8_t)> send);
  ~SignalBridge();
  SignalBridge(const SignalBridge&) = delete;
  SignalBridge& operator=(const SignalBridge&) = delete;

  bool active() const { return notifier_ != nullptr; }

 private:
  void drain();
  // Blocks (or unblocks) the two signals for the GUI thread while a backlog is served.
  void holdSignals(bool hold);

  std::function<void(std::uint8_t)> send_;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldUsr1_ {};
  struct sigaction oldUsr2_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> release_;  // ends the hold
  bool held_ = false;
};

}  // namespace astreval
