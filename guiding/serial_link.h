// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/message_box.h"
#include "platform/serial_device.h"
#include "platform/tick_clock.h"

namespace astreval {

// Which device each COM port stands for. COM1..COM4 are /dev/ttyS0..3 unless the
// command line maps them elsewhere.
class ComPortMap {
 public:
  ComPortMap();
  const std::string& device(int port) const;  // port 1..4
  void map(int port, std::string device);

 private:
  std::array<std::string, 4> devices_;
};

// The serial line to the mount: one byte per writeUart, in call order.
class SerialLink {
 public:
  SerialLink(TickClock& clock, MessageBoxes& messages, ComPortMap ports);
  ~SerialLink();

  // By protocol index: 0 and 2 at 9600 baud, 1 at 300 baud, anything else opens nothing.
  // unattended: a port that cannot be opened is said on standard error only, with no box
  // that waits for someone to press OK.
  void selectAndOpen(std::int16_t comIndex, std::int16_t protocolIndex, bool unattended = false);
  void openComPort(int port, int speed, bool unattended = false);  // port 1..4, 300 or 9600
  void closeComPort();
  void writeUart(std::uint8_t value);  // nothing is written while no port is open
  void delayMs(std::int32_t n);        // returns once more than n ms have passed
  bool isOpen() const { return device_ != nullptr; }
  const ComPortMap& ports() const { return ports_; }
  // The I/O address of the selected COM port's UART (0x3F8, 0x2F8, 0x3E8, 0x2E8 for COM1..4),
  // kept whether or not its device could be opened; 0 until a port 1..4 was selected.
  std::uint16_t uartBase() const { return uartBase_; }

 private:
  TickClock& clock_;
  MessageBoxes& messages_;
  ComPortMap ports_;
  std::unique_ptr<SerialDevice> device_;
  std::uint16_t uartBase_ = 0;
};

}  // namespace astreval
