// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/port_io.h"

namespace astreval {

// One port access as it crossed the PortIo seam: what was read or written, where.
struct PortAccess {
  enum class Kind : std::uint8_t { Read, Write };
  Kind kind;
  std::uint16_t address;
  std::uint8_t value;

  bool operator==(const PortAccess&) const = default;
};

using Trace = std::vector<PortAccess>;

constexpr PortAccess R(std::uint16_t address, std::uint8_t value) {
  return {PortAccess::Kind::Read, address, value};
}
constexpr PortAccess W(std::uint16_t address, std::uint8_t value) {
  return {PortAccess::Kind::Write, address, value};
}

// Prints as R(0x379, 0x08) or W(0x37A, 0x0E), so a failed comparison of traces reads like
// the expectation that was written.
std::ostream& operator<<(std::ostream& out, const PortAccess& access);

// Thrown by RecordingPort once a script has run for more accesses than its limit, so that
// code that would poll forever ends a test instead of hanging it.
class PortAccessLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A port that answers from a script and logs every access in order.
//
// A read of an address takes the next value scripted for it; once that queue is empty the
// address keeps returning its last value (a line stays where it was left), or, when a
// responder is set, whatever the responder answers. Writes are logged and remembered per
// address for responders that play a device.
class RecordingPort final : public PortIo {
 public:
  using Responder = std::function<std::uint8_t(std::uint16_t address)>;

  static constexpr std::size_t kDefaultAccessLimit = 20'000'000;

  std::uint8_t read(std::uint16_t address) override;
  void write(std::uint16_t address, std::uint8_t value) override;

  // Values the next reads of address return, after those already scripted.
  void script(std::uint16_t address, const std::vector<std::uint8_t>& values);
  // What address returns once its script has run out, until the next scripted value.
  void hold(std::uint16_t address, std::uint8_t value);
  // Answers reads of addresses whose script has run out; empty to go back to holding.
  void respondWith(Responder responder) { responder_ = std::move(responder); }

  std::size_t pending(std::uint16_t address) const;       // scripted values not yet read
  std::uint8_t lastWritten(std::uint16_t address) const;  // 0 before any write

  const Trace& log() const { return log_; }
  void clearLog() { log_.clear(); }
  void setAccessLimit(std::size_t accesses) { limit_ = accesses; }

 private:
  struct Line {
    std::vector<std::uint8_t> script;
    std::size_t next = 0;
    std::uint8_t held = 0;
  };

  void count();

  std::map<std::uint16_t, Line> lines_;
  std::map<std::uint16_t, std::uint8_t> written_;
  Responder responder_;
  Trace log_;
  std::size_t accesses_ = 0;
  std::size_t limit_ = kDefaultAccessLimit;
};

}  // namespace astreval
