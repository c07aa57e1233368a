// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tick_clock.h"

#include <thread>

namespace astreval {

// Counts milliseconds on the steady clock from construction, so setting the system's date never
// shifts a reading; both waits put the calling thread to sleep.
SystemTickClock::SystemTickClock() : origin_(std::chrono::steady_clock::now()) {}

std::uint32_t SystemTickClock::GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - origin_);
  // Keeps the low 32 bits: after 4294967296 ms, about 49.7 days, the count is 0 again.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void SystemTickClock::idle() {
  std::this_thread::sleep_for(kIdleSleep);
}

void SystemTickClock::pause(std::chrono::microseconds length) {
  std::this_thread::sleep_for(length);
}

}  // namespace astreval
