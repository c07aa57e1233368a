// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/direct_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Reads and writes the parallel port's registers with processor port instructions, after asking
// the kernel for the address range. open() hands out a DirectPort only once the range is granted;
// read() and write() then filter addresses, and the destructor gives the range back. Where the
// processor has no such instructions, permit() reports ENOSYS, so open() fails with a message.
#define ASTREVAL_HAS_PORT_INSTRUCTIONS 1
#endif

namespace astreval {

namespace {

class ProcessorInstructions final : public PortInstructions {
 public:
  int permit(std::uint16_t first, unsigned count, bool on) override {
#ifdef ASTREVAL_HAS_PORT_INSTRUCTIONS
    // ioperm acts on the calling thread, so accesses belong on the thread that called open().
    return ::ioperm(first, count, on ? 1 : 0) == 0 ? 0 : errno;
#else
    (void)first, (void)count, (void)on;
    return ENOSYS;
#endif
  }
  std::uint8_t in(std::uint16_t address) override {
#ifdef ASTREVAL_HAS_PORT_INSTRUCTIONS
    return ::inb(address);
#else
    (void)address;
    return DirectPort::kOutsideRead;
#endif
  }
  // outb takes the value first, the reverse of this method's order.
  void out(std::uint16_t address, std::uint8_t value) override {
#ifdef ASTREVAL_HAS_PORT_INSTRUCTIONS
    ::outb(value, address);
#else
    (void)address, (void)value;
#endif
  }
};

}  // namespace

std::unique_ptr<PortInstructions> DirectPort::hardware() {
  return std::make_unique<ProcessorInstructions>();
}

// Takes ownership of cpu, which must not be null. On failure reason is filled and nullptr
// returned; on success reason is left alone.
std::unique_ptr<DirectPort> DirectPort::open(std::string& reason,
                                             std::unique_ptr<PortInstructions> cpu) {
  const int error = cpu->permit(kFirstAddress, kAddressCount, true);
  if (error == 0) return std::unique_ptr<DirectPort>(new DirectPort(std::move(cpu)));

  char range[32];
  // The printed end is inclusive, hence the - 1.
  std::snprintf(range, sizeof range, "0x%03X..0x%03X", kFirstAddress,
                kFirstAddress + kAddressCount - 1);
  if (error == EPERM || error == EACCES) {
    reason = std::string("Direct access to the parallel port (") + range +
             ") needs privileges: run as root (or with CAP_SYS_RAWIO), or use the ppdev " +
             "backend (--port-access=ppdev, /dev/parport0).";
  } else if (error == ENOSYS) {
    reason = std::string("Direct access to the parallel port (") + range +
             ") is not available on this system (no ioperm): use the ppdev backend " +
             "(--port-access=ppdev, /dev/parport0).";
  } else {
    reason = std::string("Direct access to the parallel port (") + range +
             ") failed: " + std::strerror(error) + ". Use the ppdev backend (--port-access=ppdev).";
  }
  return nullptr;
}

DirectPort::~DirectPort() {
  cpu_->permit(kFirstAddress, kAddressCount, false);
}

std::uint8_t DirectPort::read(std::uint16_t address) {
  // An address outside the range never reaches the processor.
  return inRange(address) ? cpu_->in(address) : kOutsideRead;
}

void DirectPort::write(std::uint16_t address, std::uint8_t value) {
  if (inRange(address)) cpu_->out(address, value);
}

}  // namespace astreval
