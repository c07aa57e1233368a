#include "sim/sim_mount.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace astreval {

namespace {

constexpr std::uint8_t kDirectionBit = 0x01;
constexpr std::uint8_t kDecAxisBit = 0x02;
constexpr int kMagnitudeShift = 2;
constexpr double kMsPerStep = 1000.0 / 63.0;  // one unit of magnitude

int magnitudeOf(std::uint8_t byte) {
  return byte >> kMagnitudeShift;
}
int directionOf(std::uint8_t byte) {
  return byte & kDirectionBit;
}
bool isDec(std::uint8_t byte) {
  return (byte & kDecAxisBit) != 0;
}

}  // namespace

std::unique_ptr<SimMount> SimMount::open(const MountSettings& settings, TickClock& clock,
                                         std::string* error) {
  std::unique_ptr<SimMount> mount(new SimMount(settings, clock));
  const auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return nullptr;
  };
  mount->master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (mount->master_ < 0) return fail("no pseudo-terminal");
  if (fcntl(mount->master_, F_SETFL, fcntl(mount->master_, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(mount->master_, F_SETFD, FD_CLOEXEC) != 0) {
    return fail("pseudo-terminal flags");
  }
  if (grantpt(mount->master_) != 0 || unlockpt(mount->master_) != 0) {
    return fail("pseudo-terminal unlock");
  }
  char name[128];
  if (ptsname_r(mount->master_, name, sizeof name) != 0) return fail("pseudo-terminal name");
  mount->slavePath_ = name;
  // Holding the slave open keeps the master readable while the guider has not opened its
  // port yet or reopens it; raw mode lets every byte through untranslated.
  mount->slaveHold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mount->slaveHold_ < 0) return fail("pseudo-terminal slave");
  termios tio{};
  if (tcgetattr(mount->slaveHold_, &tio) != 0) return fail("pseudo-terminal settings");
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(mount->slaveHold_, TCSANOW, &tio) != 0) return fail("pseudo-terminal settings");
  return mount;
}

SimMount::SimMount(const MountSettings& settings, TickClock& clock)
    : settings_(settings), clock_(clock), lastTick_(clock.GetTickCount()) {}

SimMount::~SimMount() {
  if (slaveHold_ >= 0) ::close(slaveHold_);
  if (master_ >= 0) ::close(master_);
}

double SimMount::now() {
  const std::uint32_t tick = clock_.GetTickCount();
  const std::int32_t step = elapsedTicks(tick, lastTick_);
  lastTick_ = tick;
  if (step > 0) elapsedMs_ += step;  // a clock set back does not turn the sky back
  return elapsedMs_;
}

int SimMount::poll() {
  int count = 0;
  const double at = now();
  std::uint8_t buffer[256];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) receive(buffer[i], at);
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing more now (EAGAIN), or the line is down (EIO)
  }
  return count;
}

bool SimMount::fits(std::uint8_t byte, Slot slot) const {
  switch (slot) {
    case Slot::RaCommand:
      return !isDec(byte);
    case Slot::DecCommand:
      return isDec(byte);
    case Slot::RaEnd:
      return !isDec(byte) && magnitudeOf(byte) == 0 && directionOf(byte) != lastDirection_;
    case Slot::DecEnd:
      return isDec(byte) && magnitudeOf(byte) == 0 && directionOf(byte) != lastDirection_;
  }
  return false;
}

void SimMount::receive(std::uint8_t byte, double at) {
  // A byte out of place starts a new group: it may be the next X correction.
  if (slot_ != Slot::RaCommand && !fits(byte, slot_)) slot_ = Slot::RaCommand;
  if (!fits(byte, slot_)) {
    ++ignored_;
    return;
  }
  ++corrections_;
  switch (slot_) {
    case Slot::RaCommand:
      command(ra_, byte, settings_.reversedRa, at);
      lastDirection_ = directionOf(byte);
      slot_ = Slot::RaEnd;
      break;
    case Slot::RaEnd:
      slot_ = Slot::DecCommand;
      break;
    case Slot::DecCommand:
      command(dec_, byte, settings_.reversedDec, at);
      lastDirection_ = directionOf(byte);
      slot_ = Slot::DecEnd;
      break;
    case Slot::DecEnd:
      slot_ = Slot::RaCommand;
      break;
  }
}

double SimMount::Axis::at(double time, double pixelsPerMs) const {
  const double ran = std::clamp(time - runStart, 0.0, runEnd - runStart);
  return settled + direction * pixelsPerMs * ran;
}

void SimMount::command(Axis& axis, std::uint8_t byte, bool reversed, double at) {
  const int n = magnitudeOf(byte);
  if (n == 0) return;
  const double pixelsPerMs = settings_.guideSpeed / settings_.resolution / 1000.0;
  axis.settled = axis.at(at, pixelsPerMs);
  axis.runStart = at;
  axis.runEnd = at + n * kMsPerStep;
  const double toward = directionOf(byte) ? 1.0 : -1.0;
  axis.direction = reversed ? -toward : toward;
}

Sky::Point SimMount::offset() {
  const double t = now();
  const double res = settings_.resolution;
  const double pixelsPerMs = settings_.guideSpeed / res / 1000.0;
  double x = settings_.driftRa * t / 60000.0 / res + ra_.at(t, pixelsPerMs);
  if (settings_.periodicPeriod > 0.0) {
    x += settings_.periodicAmplitude *
         std::sin(2.0 * M_PI * t / (settings_.periodicPeriod * 1000.0)) / res;
  }
  const double y = settings_.driftDec * t / 60000.0 / res + dec_.at(t, pixelsPerMs);
  return {x, y};
}

}  // namespace astreval
