// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/port_io.h"

namespace astreval {

// The one point where PpdevPort meets the kernel: ioctls on an open parport device. The
// mapping of registers to ioctls is tested through this seam, since no parallel port is
// at hand where the tests run; the file behind it is the only part that needs one.
class ParportIoctl {
 public:
  virtual ~ParportIoctl() = default;  // closes the device
  // Issues request with its argument: 0 on success, otherwise the errno value.
  virtual int issue(unsigned long request, void* argument) = 0;
};

// The camera's three registers through the Linux ppdev driver (/dev/parportN): the port is
// claimed for the program's lifetime, data, status and control go through PPWDATA,
// PPRDATA, PPRSTATUS and PPWCONTROL, and the data direction (bit 5 of the control
// register, which PPWCONTROL does not carry) through PPDATADIR when it changes.
class PpdevPort final : public PortIo {
 public:
  static constexpr std::uint16_t kDataAddress = 0x378;
  static constexpr std::uint16_t kStatusAddress = 0x379;
  static constexpr std::uint16_t kControlAddress = 0x37A;
  static constexpr std::uint8_t kControlDataInput = 0x20;  // data lines turned to input
  static constexpr std::uint8_t kControlLines = 0x0F;      // strobe, auto feed, init, select in
  static constexpr std::uint8_t kFailedRead = 0xFF;        // what a read gives when ppdev fails

  // Opens and claims device; on failure returns nothing and says why and what to do.
  static std::unique_ptr<PpdevPort> open(const std::string& device, std::string& reason);
  // Claims an already open device; name is used in the reason.
  static std::unique_ptr<PpdevPort> claim(std::unique_ptr<ParportIoctl> device,
                                          const std::string& name, std::string& reason);

  ~PpdevPort() override;  // releases the port, then closes the device

  // Addresses other than the three registers are ignored (reads give kFailedRead). A
  // failing ioctl is remembered in lastError(); the camera link's bounds then find the
  // camera lost.
  std::uint8_t read(std::uint16_t address) override;
  void write(std::uint16_t address, std::uint8_t value) override;

  int lastError() const { return lastError_; }  // errno of the last failed ioctl, 0 if none

 private:
  explicit PpdevPort(std::unique_ptr<ParportIoctl> device) : device_(std::move(device)) {}
  void issue(unsigned long request, void* argument);

  std::unique_ptr<ParportIoctl> device_;
  std::optional<bool> dataInput_;  // direction last set; unknown until the first control write
  int lastError_ = 0;
};

}  // namespace astreval
