// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace astreval {

// One byte in or out of an I/O address. The camera's registers sit at 0x378..0x37A.
// Accesses happen exactly in the order they are issued; nothing is cached.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual std::uint8_t read(std::uint16_t address) = 0;
  virtual void write(std::uint16_t address, std::uint8_t value) = 0;
};

}  // namespace astreval
