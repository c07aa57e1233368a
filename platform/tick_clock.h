// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>

namespace astreval {

// The millisecond tick count, wrapping at 2^32, and what a poll loop does while it waits.
// Waits keep their exact conditions; only how the time passes belongs to the clock.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual std::uint32_t GetTickCount() = 0;
  // Called inside every poll loop: the real clock yields the processor briefly,
  // a test clock advances.
  virtual void idle() = 0;
  // A fixed pause standing in for a busy count: the real clock sleeps, a test clock
  // returns at once.
  virtual void pause(std::chrono::microseconds length) = 0;
};

// Difference of two tick readings, taken modulo 2^32 and read as a signed number.
constexpr std::int32_t elapsedTicks(std::uint32_t now, std::uint32_t since) {
  return static_cast<std::int32_t>(now - since);
}

// Milliseconds of the monotonic system clock.
class SystemTickClock final : public TickClock {
 public:
  SystemTickClock();
  std::uint32_t GetTickCount() override;
  void idle() override;  // sleeps kIdleSleep
  void pause(std::chrono::microseconds length) override;

  // Short enough that a 5 ms serial pause ends within a fraction of a millisecond of its
  // bound, long enough that a waiting guider costs next to nothing.
  static constexpr std::chrono::microseconds kIdleSleep{250};

 private:
  std::chrono::steady_clock::time_point origin_;
};

// A clock that moves only when told to, or by idleStep milliseconds at every idle().
class TestTickClock final : public TickClock {
 public:
  explicit TestTickClock(std::uint32_t start = 0, std::uint32_t idleStep = 1)
      : now_(start), idleStep_(idleStep) {}
  std::uint32_t GetTickCount() override { return now_; }
  void idle() override {
    now_ += idleStep_;
    ++idleCalls_;
  }
  void pause(std::chrono::microseconds) override { ++pauses_; }

  void advance(std::uint32_t ms) { now_ += ms; }
  void set(std::uint32_t now) { now_ = now; }
  void setIdleStep(std::uint32_t ms) { idleStep_ = ms; }
  std::uint64_t idleCalls() const { return idleCalls_; }
  std::uint64_t pauses() const { return pauses_; }

 private:
  std::uint32_t now_;
  std::uint32_t idleStep_;
  std::uint64_t idleCalls_ = 0;
  std::uint64_t pauses_ = 0;
};

}  // namespace astreval
