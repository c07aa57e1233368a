// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/port_io.h"

namespace astreval {

// The one point where DirectPort meets the processor: port permissions and the in/out
// instructions. The tests drive DirectPort through this seam, since direct port access
// needs privileges and a parallel port that the machines running them do not have.
class PortInstructions {
 public:
  virtual ~PortInstructions() = default;
  // Grants or withdraws access to count ports from first: 0 on success, else the errno.
  virtual int permit(std::uint16_t first, unsigned count, bool on) = 0;
  virtual std::uint8_t in(std::uint16_t address) = 0;
  virtual void out(std::uint16_t address, std::uint8_t value) = 0;
};

// The processor's in and out instructions on 0x378..0x37A (x86 Linux, ioperm; needs root
// or CAP_SYS_RAWIO). No driver stands between the program and the port.
class DirectPort final : public PortIo {
 public:
  static constexpr std::uint16_t kFirstAddress = 0x378;
  static constexpr unsigned kAddressCount = 3;        // data, status, control
  static constexpr std::uint8_t kOutsideRead = 0xFF;  // a read outside the range

  // The processor's own instructions; on other processors permit() gives ENOSYS.
  static std::unique_ptr<PortInstructions> hardware();

  // Gets access to the three registers; on failure returns nothing and says why and what
  // to do.
  static std::unique_ptr<DirectPort> open(std::string& reason,
                                          std::unique_ptr<PortInstructions> cpu = hardware());

  ~DirectPort() override;  // gives the access back

  // Only the three registers are reached; other addresses are ignored.
  std::uint8_t read(std::uint16_t address) override;
  void write(std::uint16_t address, std::uint8_t value) override;

 private:
  explicit DirectPort(std::unique_ptr<PortInstructions> cpu) : cpu_(std::move(cpu)) {}
  static bool inRange(std::uint16_t address) {
    return address >= kFirstAddress && address < kFirstAddress + kAddressCount;
  }

  std::unique_ptr<PortInstructions> cpu_;
};

}  // namespace astreval
