// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/signal_bridge.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <utility>

namespace astreval {

namespace {

// Read by the signal handlers, so lock-free; -1 while no bridge is installed.
std::atomic<int> gPipeWrite{-1};
std::atomic<bool> gInstalled{false};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onTriggerSignal(int signo) {
  const int saved = errno;
  const int fd = gPipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const std::uint8_t byte = signo == SIGUSR1 ? SignalBridge::kUsr1Byte : SignalBridge::kUsr2Byte;
    // A full pipe (tens of thousands of signals not yet served) drops the byte.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalBridge::SignalBridge(std::function<void(std::uint8_t)> send) : send_(std::move(send)) {
  bool expected = false;
  if (!gInstalled.compare_exchange_strong(expected, true)) return;

  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    gInstalled = false;
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  gPipeWrite = writeFd_;

  struct sigaction action {};
  action.sa_handler = onTriggerSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const bool usr1 = ::sigaction(SIGUSR1, &action, &oldUsr1_) == 0;
  const bool usr2 = usr1 && ::sigaction(SIGUSR2, &action, &oldUsr2_) == 0;
  if (!usr2) {
    if (usr1) ::sigaction(SIGUSR1, &oldUsr1_, nullptr);
    gPipeWrite = -1;
    ::close(readFd_);
    ::close(writeFd_);
    readFd_ = writeFd_ = -1;
    gInstalled = false;
    return;
  }

  release_ = std::make_unique<QTimer>();
  release_->setSingleShot(true);
  release_->setTimerType(Qt::PreciseTimer);
  release_->setInterval(kHoldMs);
  QObject::connect(release_.get(), &QTimer::timeout, release_.get(),
                   [this] { holdSignals(false); });
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { drain(); });
}

SignalBridge::~SignalBridge() {
  if (!active()) return;
  notifier_.reset();
  release_.reset();
  holdSignals(false);  // what waits comes in now, while the handlers are still ours
  // Handlers first, so that no signal arriving now writes into a closed descriptor.
  ::sigaction(SIGUSR1, &oldUsr1_, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
  gPipeWrite = -1;
  ::close(readFd_);
  ::close(writeFd_);
  gInstalled = false;
}

void SignalBridge::drain() {
  // One batch per activation: the notifier fires again on the next turn of the event
  // loop while bytes remain, so under a flood of signals the timer, the frames and the
  // window still get their turns in between.
  std::uint8_t buffer[kMaxBytesPerTurn];
  ssize_t n;
  do {
    n = ::read(readFd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  for (ssize_t i = 0; i < n; ++i) {
    if (send_) send_(buffer[i]);
  }
  // Each signal taken costs this thread a handler, time the frames need; under a flood
  // that is most of it. So after a batch the signals wait (merged, as pending signals of
  // one kind are) for a millisecond of the event loop's own time: a frame handler running
  // meanwhile is not interrupted, and a lone signal is late by a millisecond at most.
  if (n > 0) {
    holdSignals(true);
    release_->start();
  }
}

void SignalBridge::holdSignals(bool hold) {
  if (hold == held_) return;
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGUSR1);
  sigaddset(&both, SIGUSR2);
  ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &both, nullptr);
  held_ = hold;
}

}  // namespace astreval
