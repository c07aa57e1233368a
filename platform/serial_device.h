// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace astreval {

// A serial device opened raw, 8 data bits, no parity, one stop bit, at 300 or 9600 baud.
class SerialDevice {
 public:
  // Nothing, with the reason in error, when the device cannot be opened or configured.
  static std::unique_ptr<SerialDevice> open(const std::string& path, int baud, std::string* error);
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Hands one byte to the line; false when the device refused it (gone, full).
  bool writeByte(std::uint8_t value);
  int fd() const { return fd_; }

 private:
  explicit SerialDevice(int fd) : fd_(fd) {}
  int fd_;
  int baud_ = 9600;
};

}  // namespace astreval
