// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace astreval::testing {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slavePath_ = ptsname(master_);
  // Hold the slave open so that the line stays up while the program closes and reopens
  // it, and put it in raw mode so that no byte is translated on its way.
  slaveHold_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  if (slaveHold_ >= 0) {
    termios tio{};
    if (tcgetattr(slaveHold_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slaveHold_, TCSANOW, &tio);
    }
  }
}

PtyPair::~PtyPair() {
  if (slaveHold_ >= 0) ::close(slaveHold_);
  closeMaster();
}

std::vector<std::uint8_t> PtyPair::readAvailable() {
  std::vector<std::uint8_t> bytes;
  if (master_ < 0) return bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return bytes;
}

void PtyPair::closeMaster() {
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace astreval::testing
