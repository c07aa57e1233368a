// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/serial_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace astreval {

namespace {

std::string describe(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + std::strerror(err);
}

bool speedOf(int baud, speed_t* speed) {
  switch (baud) {
    case 300:
      *speed = B300;
      return true;
    case 9600:
      *speed = B9600;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<SerialDevice> SerialDevice::open(const std::string& path, int baud,
                                                 std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;

  speed_t speed = B0;
  if (!speedOf(baud, &speed)) {
    why = path + ": unsupported speed " + std::to_string(baud);
    return nullptr;
  }

  // Non-blocking so that neither the open (modem lines down, CLOCAL not yet set) nor a
  // write to a stalled line can hold up the GUI thread; the mount is not our terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    why = describe(path, "open", err);
    // Serial devices belong to the dialout group, which a fresh user is not in.
    if (err == EACCES)
      why +=
          " (serial devices need the dialout group: sudo adduser $USER dialout, then log in again)";
    return nullptr;
  }
  // From here on the device owns the descriptor and closes it on every early return.
  std::unique_ptr<SerialDevice> device(new SerialDevice(fd));

  if (!::isatty(fd)) {
    why = path + ": not a serial line";
    return nullptr;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    why = describe(path, "tcgetattr", errno);
    return nullptr;
  }
  device->baud_ = baud;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    why = describe(path, "cfsetspeed", errno);
    return nullptr;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    why = describe(path, "tcsetattr", errno);
    return nullptr;
  }

  // tcsetattr succeeds when any one of the changes was taken; read back what the driver
  // really holds.
  termios actual{};
  if (::tcgetattr(fd, &actual) != 0) {
    why = describe(path, "tcgetattr", errno);
    return nullptr;
  }
  const tcflag_t format = CSIZE | PARENB | CSTOPB;
  if (::cfgetospeed(&actual) != speed || ::cfgetispeed(&actual) != speed ||
      (actual.c_cflag & format) != CS8) {
    why = path + ": line settings " + std::to_string(baud) + ",n,8,1 refused";
    return nullptr;
  }
  return device;
}

SerialDevice::~SerialDevice() {
  if (fd_ < 0) return;
  // Closing waits until the queued bytes have left. A few bytes go out at once, but a
  // backlog (at 300 baud a full queue takes minutes) would freeze the program, and its
  // corrections are stale anyway: a queue longer than a quarter second of line time is
  // dropped first. A byte takes 10 bit times on an 8N1 line.
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > baud_ / 10 / 4) ::tcflush(fd_, TCOFLUSH);
  ::close(fd_);
}

bool SerialDevice::writeByte(std::uint8_t value) {
  for (;;) {
    const ssize_t n = ::write(fd_, &value, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: output queue full; EIO, ENXIO: the far end has gone away.
    return false;
  }
}

}  // namespace astreval
