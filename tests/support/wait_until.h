// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <thread>

namespace astreval::testing {

// Runs the window thread's events until done() holds or the bound passes; returns done().
// For tests against a real server, whose answers arrive in real time.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the window thread's events for a while.
inline void runEventsFor(std::chrono::milliseconds time) {
  waitUntil([] { return false; }, time);
}

}  // namespace astreval::testing
