// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_mount.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace astreval {

namespace {

constexpr std::uint8_t kDirectionBit = 0x01;
constexpr std::uint8_t kDecAxisBit = 0x02;
constexpr int kMagnitudeShift = 2;
constexpr double kMsPerStep = 1000.0 / 63.0;  // one unit of magnitude
// How far back the motions are kept: the longest exposure and a minute more.
constexpr double kHistoryMs = 11 * 60 * 1000.0;
constexpr double kGustMinMs = 1000.0;
constexpr double kGustMaxMs = 4000.0;
// The periodic error's harmonics start out of step with the fundamental, each its own way.
constexpr double kHarmonicPhases[] = {0.9, 2.1, 4.0};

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
    : settings_(settings),
      clock_(clock),
      lastTick_(clock.GetTickCount()),
      windRng_(settings.seed ^ 0x3A17D6057ull),
      nextGustMs_(std::numeric_limits<double>::infinity()) {
  dec_.backlash = std::max(0.0, settings_.backlashDec) / settings_.resolution;
  // Engaged for motion toward larger rows: the motor half the play ahead of the telescope.
  dec_.rest.motor = dec_.backlash / 2.0;
  if (settings_.windGust > 0.0 && settings_.windInterval > 0.0) {
    nextGustMs_ = -1000.0 * settings_.windInterval * std::log(1.0 - windRng_.uniform());
  }
}

double SimMount::pixelsPerMs() const {
  return settings_.guideSpeed * (1.0 + settings_.guideRateError) / settings_.resolution / 1000.0;
}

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

void SimMount::Axis::at(double ms, double rate, double& motor, double& output) const {
  // The motion running at ms: the last one begun by then.
  const Run* run = nullptr;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->start <= ms) {
      run = &*it;
      break;
    }
  }
  if (!run) {
    // Before every motion kept: where the first one began, or the rest position.
    const Run& first = runs.empty() ? rest : runs.front();
    motor = first.motor;
    output = first.output;
    return;
  }
  const double travel = rate * std::clamp(ms - run->start, 0.0, run->end - run->start);
  motor = run->motor + run->direction * travel;
  output = run->output + run->direction * std::max(0.0, travel - run->lost);
}

void SimMount::command(Axis& axis, std::uint8_t byte, bool reversed, double at) {
  const int n = magnitudeOf(byte);
  if (n == 0) return;
  Run run;
  run.start = at + std::max(0.0, settings_.responseMs);
  run.end = run.start + n * kMsPerStep;
  const double toward = directionOf(byte) ? 1.0 : -1.0;
  run.direction = reversed ? -toward : toward;
  axis.at(run.start, pixelsPerMs(), run.motor, run.output);
  // The play: the telescope lags the motor by at most half the play either way, and
  // follows once the motor has taken up the rest of it in the new direction.
  const double slack = run.motor - run.output;
  run.lost = std::clamp(axis.backlash / 2.0 - run.direction * slack, 0.0, axis.backlash);
  axis.runs.push_back(run);
  while (axis.runs.size() >= 2 && axis.runs[1].start < at - kHistoryMs) axis.runs.pop_front();
}

Sky::Point SimMount::windAt(double ms) {
  while (nextGustMs_ <= ms) {
    const double length = kGustMinMs + (kGustMaxMs - kGustMinMs) * windRng_.uniform();
    const double strength =
        settings_.windGust / settings_.resolution * (0.5 + 0.5 * windRng_.uniform());
    const double angle = 2.0 * M_PI * windRng_.uniform();
    gusts_.push_back({nextGustMs_,
                      nextGustMs_ + length,
                      {strength * std::cos(angle), strength * std::sin(angle)}});
    nextGustMs_ += -1000.0 * settings_.windInterval * std::log(1.0 - windRng_.uniform());
  }
  while (!gusts_.empty() && gusts_.front().end < ms - kHistoryMs) gusts_.pop_front();
  Sky::Point push;
  for (const Gust& gust : gusts_) {
    if (ms <= gust.start || ms >= gust.end) continue;
    const double s = std::sin(M_PI * (ms - gust.start) / (gust.end - gust.start));
    push.x += gust.push.x * s * s;
    push.y += gust.push.y * s * s;
  }
  return push;
}

Sky::Point SimMount::offsetAt(double t) {
  const double res = settings_.resolution;
  const double rate = pixelsPerMs();
  double motor = 0.0, raOut = 0.0, decOut = 0.0;
  ra_.at(t, rate, motor, raOut);
  dec_.at(t, rate, motor, decOut);
  double x = settings_.driftRa * t / 60000.0 / res + raOut;
  if (settings_.periodicPeriod > 0.0) {
    const double phase = 2.0 * M_PI * t / (settings_.periodicPeriod * 1000.0);
    double error = std::sin(phase);
    for (std::size_t h = 0; h < settings_.periodicHarmonics.size(); ++h) {
      error += settings_.periodicHarmonics[h] *
               std::sin(static_cast<double>(h + 2) * phase + kHarmonicPhases[h]);
    }
    x += settings_.periodicAmplitude * error / res;
  }
  double y = settings_.driftDec * t / 60000.0 / res + decOut;
  const Sky::Point wind = windAt(t);
  return {x + wind.x, y + wind.y};
}

Sky::Point SimMount::offset() {
  return offsetAt(now());
}

}  // namespace astreval
