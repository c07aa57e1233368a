// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ppdev_port.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace astreval {

namespace {

// An open /dev/parportN.
class ParportFile final : public ParportIoctl {
 public:
  explicit ParportFile(int fd) : fd_(fd) {}
  ~ParportFile() override { ::close(fd_); }
  int issue(unsigned long request, void* argument) override {
    // Turns ioctl's -1 into the errno value, read before another call can change it.
    return ::ioctl(fd_, request, argument) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string describe(int error) {
  return std::strerror(error);
}

}  // namespace

std::unique_ptr<PpdevPort> PpdevPort::open(const std::string& device, std::string& reason) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the reason may itself change errno.
    const int error = errno;
    switch (error) {
      case EACCES:
      case EPERM:
        reason = device + ": permission denied. Add your user to the group that owns it " +
                 "(usually lp: sudo usermod -aG lp $USER, then log in again).";
        break;
      case ENOENT:
      case ENODEV:
      case ENXIO:
        reason = device + ": no such parallel port. Load the ppdev module (sudo modprobe " +
                 "ppdev), name another device with --parport, or run with --simulate.";
        break;
      default:
        reason = device + ": cannot open it (" + describe(error) + ").";
        break;
    }
    return nullptr;
  }
  // The descriptor now belongs to the ParportFile, so a refused claim closes it too.
  return claim(std::make_unique<ParportFile>(fd), device, reason);
}

std::unique_ptr<PpdevPort> PpdevPort::claim(std::unique_ptr<ParportIoctl> device,
                                            const std::string& name, std::string& reason) {
  // ppdev accepts register requests only from a descriptor that has claimed the port, so this
  // comes before any read or write.
  const int error = device->issue(PPCLAIM, nullptr);
  if (error != 0) {
    // The open succeeded, but what was opened does not know the request, as with an ordinary file.
    if (error == ENOTTY || error == EINVAL) {
      reason = name + ": not a ppdev parallel port device; name one such as /dev/parport0 " +
               "with --parport.";
    } else if (error == EBUSY) {
      reason = name + ": the port is in use by another driver or program (the lp printer " +
               "driver? sudo rmmod lp).";
    } else {
      reason = name + ": cannot claim the port (" + describe(error) + ").";
    }
    return nullptr;  // device closed on the way out
  }
  // An object exists only after a successful claim, so the release in the destructor always has a
  // claim to match.
  return std::unique_ptr<PpdevPort>(new PpdevPort(std::move(device)));
}

PpdevPort::~PpdevPort() {
  // The body runs before device_ is destroyed, so the release still has an open descriptor.
  device_->issue(PPRELEASE, nullptr);
}

void PpdevPort::issue(unsigned long request, void* argument) {
  const int error = device_->issue(request, argument);
  // A later success does not clear the error; the last failure stays visible.
  if (error != 0) lastError_ = error;
}

std::uint8_t PpdevPort::read(std::uint16_t address) {
  unsigned long request;
  switch (address) {
    case kDataAddress:
      request = PPRDATA;
      break;
    case kStatusAddress:
      request = PPRSTATUS;
      break;
    case kControlAddress:
      request = PPRCONTROL;
      break;
    default:
      return kFailedRead;
  }
  // Callers cannot tell a failed read from a register that really holds 0xFF by the value alone;
  // lastError_ tells them apart.
  unsigned char value = kFailedRead;
  const int error = device_->issue(request, &value);
  if (error != 0) {
    lastError_ = error;
    return kFailedRead;
  }
  return value;
}

void PpdevPort::write(std::uint16_t address, std::uint8_t value) {
  if (address == kDataAddress) {
    unsigned char data = value;
    issue(PPWDATA, &data);
  } else if (address == kControlAddress) {
    // One register write on the hardware; here the direction goes first, so the data lines
    // are already in their new direction when the camera sees the handshake lines move.
    const bool input = (value & kControlDataInput) != 0;
    // While dataInput_ is empty it differs from both true and false, so the first control write
    // always sets the direction. After that, a write with the same bit 5 costs one ioctl instead
    // of two.
    if (dataInput_ != input) {
      int reverse = input ? 1 : 0;
      const int error = device_->issue(PPDATADIR, &reverse);
      if (error == 0) {
        dataInput_ = input;
      } else {
        lastError_ = error;  // tried again at the next control write
      }
    }
    // Masked because bit 5 has already been dealt with through PPDATADIR.
    unsigned char lines = value & kControlLines;
    issue(PPWCONTROL, &lines);
  }
  // The status register is read-only; other addresses are not this port's.
}

}  // namespace astreval
