// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/serial_link.h"

#include <utility>

#include "platform/error_report.h"

namespace astreval {

namespace {

// I/O address of each COM port's UART, by port number 1..4. Kept by the link for whoever
// shows or logs it; the bytes themselves go through the mapped device.
constexpr std::uint16_t kUartBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

bool validPort(int port) {
  return port >= 1 && port <= 4;
}

}  // namespace

ComPortMap::ComPortMap() : devices_{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"} {}

const std::string& ComPortMap::device(int port) const {
  static const std::string none;
  return validPort(port) ? devices_[static_cast<std::size_t>(port - 1)] : none;
}

void ComPortMap::map(int port, std::string device) {
  if (validPort(port)) devices_[static_cast<std::size_t>(port - 1)] = std::move(device);
}

SerialLink::SerialLink(TickClock& clock, MessageBoxes& messages, ComPortMap ports)
    : clock_(clock), messages_(messages), ports_(std::move(ports)) {}

SerialLink::~SerialLink() = default;

void SerialLink::selectAndOpen(std::int16_t comIndex, std::int16_t protocolIndex, bool unattended) {
  const int port = comIndex + 1;
  switch (protocolIndex) {
    case 0:  // "Norvel standard"
    case 2:  // "LX 200 liaison série"
      openComPort(port, 9600, unattended);
      break;
    case 1:  // "Dorvan's interface"
      openComPort(port, 300, unattended);
      break;
    default:
      break;
  }
}

void SerialLink::openComPort(int port, int speed, bool unattended) {
  if (validPort(port)) uartBase_ = kUartBase[port - 1];
  const std::string name = "COM" + std::to_string(port);

  // A port still open is let go first, so that reopening the same device works.
  device_.reset();
  std::string error;
  const std::string& path = ports_.device(port);
  if (!path.empty()) {
    device_ = SerialDevice::open(path, speed, &error);
  } else {
    error = "no device stands for it";
  }
  if (device_ == nullptr) {
    // The box says which port; the reason and the device are for whoever can mend it.
    ErrorReport()(name + " is not available: " + error);
    if (!unattended) messages_.show("Port " + name + " non disponible", "Erreur");
  }
}

void SerialLink::closeComPort() {
  device_.reset();
}

void SerialLink::writeUart(std::uint8_t value) {
  // Without an open line there is nowhere to write; a line whose far end went away
  // refuses the byte, and guiding carries on until the port is reopened.
  if (device_ != nullptr) device_->writeByte(value);
}

void SerialLink::delayMs(std::int32_t n) {
  const std::uint32_t t0 = clock_.GetTickCount();
  while (elapsedTicks(clock_.GetTickCount(), t0) <= n) clock_.idle();
}

}  // namespace astreval
