// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/termination.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace astreval {

namespace {
// The mask and the signalfd both use this set and must agree: a signal only blocked would stay
// pending unseen.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void Termination::blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Termination::Termination(std::function<void()> close) : close_(std::move(close)) {
  const sigset_t set = terminationSignals();
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return;  // the signals then keep their default action once unblocked
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty, so SIGTERM and SIGINT pending together
    // cause one close_() call, not two.
    bool any = false;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    if (!any) return;
    // Set before close_() runs, so code reached from it already sees the request.
    requested_ = true;
    if (close_) close_();
  });
}

Termination::~Termination() {
  // The notifier goes first, so that it never watches a closed descriptor.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace astreval
