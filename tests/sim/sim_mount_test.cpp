// SPDX-License-Identifier: GPL-3.0-or-later
// The mount alone: bytes written on its pseudo-terminal's slave, as the guider's serial
// line writes them, and the sky's shift that follows on the clock.
#include "sim/sim_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace astreval {
namespace {

constexpr double kResolution = 0.6067;
constexpr double kPixelsPerSecond = 10.0 / kResolution;  // at the default guide speed

class Line {
 public:
  explicit Line(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
  ~Line() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

// The four bytes of one guide update: X magnitude and direction, then Y.
std::vector<std::uint8_t> group(int nx, int dx, int ny, int dy) {
  return {static_cast<std::uint8_t>(4 * nx + dx), static_cast<std::uint8_t>(1 - dx),
          static_cast<std::uint8_t>(4 * ny + 2 + dy), static_cast<std::uint8_t>(2 + 1 - dy)};
}

struct Fixture {
  explicit Fixture(MountSettings settings = {}) {
    settings.resolution = kResolution;
    std::string error;
    mount = SimMount::open(settings, clock, &error);
    if (mount) line = std::make_unique<Line>(mount->slavePath());
  }
  TestTickClock clock{5000};
  std::unique_ptr<SimMount> mount;
  std::unique_ptr<Line> line;

  void send(std::vector<std::uint8_t> bytes) {
    const int expected = static_cast<int>(bytes.size());
    line->send(std::move(bytes));
    // The bytes may take a moment to cross the pseudo-terminal; a bounded wait for them.
    int got = 0;
    for (int tries = 0; tries < 1000 && got < expected; ++tries) {
      got += mount->poll();
      if (got < expected) usleep(1000);
    }
    ASSERT_EQ(got, expected);
  }
};

TEST(SimMount, CorrectionsMoveTheSkyForTheirLength) {
  Fixture f;
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  // X full second toward larger columns, Y 21/63 s toward smaller rows.
  f.send(group(63, 1, 21, 0));
  EXPECT_EQ(f.mount->corrections(), 4u);
  EXPECT_EQ(f.mount->ignored(), 0u);
  f.clock.advance(250);
  Sky::Point p = f.mount->offset();
  EXPECT_NEAR(p.x, 0.25 * kPixelsPerSecond, 1e-6);
  EXPECT_NEAR(p.y, -0.25 * kPixelsPerSecond, 1e-6);
  f.clock.advance(3000);  // both motions have ended
  p = f.mount->offset();
  EXPECT_NEAR(p.x, kPixelsPerSecond, 1e-6);
  EXPECT_NEAR(p.y, -21.0 / 63.0 * kPixelsPerSecond, 1e-6);
}

// A new magnitude replaces the motion running on its axis; magnitude 0 neither starts nor
// stops anything.
TEST(SimMount, LaterCorrectionsReplaceZeroDoesNothing) {
  Fixture f;
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  f.send(group(63, 1, 63, 1));
  f.clock.advance(500);
  f.send(group(0, 0, 10, 0));  // X: zero, runs on; Y: reversed for 10/63 s from here
  f.clock.advance(2000);
  const Sky::Point p = f.mount->offset();
  EXPECT_NEAR(p.x, kPixelsPerSecond, 1e-6);
  EXPECT_NEAR(p.y, (0.5 - 10.0 / 63.0) * kPixelsPerSecond, 1e-6);
  EXPECT_EQ(f.mount->corrections(), 8u);
}

// "*" and "+" between groups, and other bytes out of place, are counted and ignored.
TEST(SimMount, BytesThatAreNotCorrectionsAreIgnored) {
  Fixture f;
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  f.send({'*', '+'});
  EXPECT_EQ(f.mount->ignored(), 2u);
  // An X correction whose end mark never comes, then a Y byte where the end mark belonged:
  // the X correction stands; the stray Y byte does not move anything.
  f.send({4 * 20 + 1, 4 * 30 + 2 + 1});
  EXPECT_EQ(f.mount->ignored(), 3u);
  // After the stray byte a whole group is understood again.
  f.send(group(0, 1, 63, 1));
  f.clock.advance(5000);
  const Sky::Point p = f.mount->offset();
  EXPECT_NEAR(p.x, 20.0 / 63.0 * kPixelsPerSecond, 1e-6);
  EXPECT_NEAR(p.y, kPixelsPerSecond, 1e-6);
  // Every byte value, in any order, is survived.
  std::vector<std::uint8_t> all;
  for (int b = 255; b >= 0; --b) all.push_back(static_cast<std::uint8_t>(b));
  f.send(all);
  EXPECT_EQ(f.mount->corrections() + f.mount->ignored(), 4u + 2u + 256u + 2u);
}

TEST(SimMount, ReversedWiringTurnsTheAxisRound) {
  MountSettings settings;
  settings.reversedDec = true;
  Fixture f(settings);
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  f.send(group(63, 1, 63, 1));
  f.clock.advance(2000);
  const Sky::Point p = f.mount->offset();
  EXPECT_NEAR(p.x, kPixelsPerSecond, 1e-6);
  EXPECT_NEAR(p.y, -kPixelsPerSecond, 1e-6);
}

// Drift in arcsec per minute on both axes, and the worm's periodic error in right ascension.
TEST(SimMount, TrackingErrorsFollowTheClock) {
  MountSettings settings;
  settings.driftRa = 6.0;
  settings.driftDec = -3.0;
  settings.periodicAmplitude = 4.0;
  settings.periodicPeriod = 100.0;
  Fixture f(settings);
  ASSERT_TRUE(f.mount);
  f.clock.advance(25'000);  // a quarter period: the periodic error at its crest
  Sky::Point p = f.mount->offset();
  EXPECT_NEAR(p.x, (6.0 * 25.0 / 60.0 + 4.0) / kResolution, 1e-6);
  EXPECT_NEAR(p.y, -3.0 * 25.0 / 60.0 / kResolution, 1e-6);
  f.clock.advance(25'000);
  p = f.mount->offset();
  EXPECT_NEAR(p.x, 6.0 * 50.0 / 60.0 / kResolution, 1e-6);
}

// The worm's periodic error with its harmonics: over one turn, the share of each harmonic
// in right ascension is the one asked for, whatever its phase, and declination is untouched.
TEST(SimMount, PeriodicErrorHasItsHarmonics) {
  struct Row {
    const char* name;
    std::array<double, 3> shares;
  };
  for (const Row& row : {Row{"Pure", {0.0, 0.0, 0.0}}, Row{"Ordinary", {0.4, 0.2, 0.1}},
                         Row{"SecondStrong", {1.5, 0.0, 0.3}}}) {
    SCOPED_TRACE(row.name);
    MountSettings settings;
    settings.periodicAmplitude = 6.0;
    settings.periodicPeriod = 200.0;
    settings.periodicHarmonics = row.shares;
    Fixture f(settings);
    ASSERT_TRUE(f.mount);
    constexpr int kSamples = 2000;
    const double periodMs = settings.periodicPeriod * 1000.0;
    std::array<double, 5> amplitude{};  // arcsec, harmonic n at [n - 1]
    double largestDec = 0.0;
    for (int i = 0; i < kSamples; ++i) {
      const double ms = periodMs * i / kSamples;
      const Sky::Point p = f.mount->offsetAt(ms);
      largestDec = std::max(largestDec, std::abs(p.y));
    }
    for (int n = 1; n <= 5; ++n) {
      double s = 0.0, c = 0.0;
      for (int i = 0; i < kSamples; ++i) {
        const double ms = periodMs * i / kSamples;
        const double x = f.mount->offsetAt(ms).x * kResolution;
        const double phase = 2.0 * M_PI * n * i / kSamples;
        s += x * std::sin(phase) * 2.0 / kSamples;
        c += x * std::cos(phase) * 2.0 / kSamples;
      }
      amplitude[static_cast<std::size_t>(n - 1)] = std::hypot(s, c);
    }
    EXPECT_NEAR(amplitude[0], 6.0, 1e-6);
    for (std::size_t h = 0; h < 3; ++h) EXPECT_NEAR(amplitude[h + 1], 6.0 * row.shares[h], 1e-6);
    EXPECT_NEAR(amplitude[4], 0.0, 1e-6);  // nothing past the fourth
    EXPECT_EQ(largestDec, 0.0);
  }
}

// The gears' play in declination, the true guide rate and the controller's response time:
// one table of motions, each row what a known mechanism makes of them.
struct Mechanics {
  const char* name;
  double backlash;   // arcsec
  double rateError;  // fraction
  double responseMs;
  // Declination motions, one after the other, each given time to end: magnitude and
  // direction (1 toward larger rows).
  std::vector<std::pair<int, int>> moves;
  double expected;  // the telescope's position at the end, pixels at the true rate
};

class MountMechanics : public ::testing::TestWithParam<Mechanics> {};

TEST_P(MountMechanics, MoveTheTelescopeAsTheGearsAllow) {
  const Mechanics& row = GetParam();
  MountSettings settings;
  settings.backlashDec = row.backlash;
  settings.guideRateError = row.rateError;
  settings.responseMs = row.responseMs;
  Fixture f(settings);
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  for (const auto& [n, direction] : row.moves) {
    f.send(group(0, 1, n, direction));
    f.clock.advance(2000);
  }
  const double pixel = kPixelsPerSecond * (1.0 + row.rateError);
  EXPECT_NEAR(f.mount->offset().y, row.expected * pixel, 1e-6);
  EXPECT_NEAR(f.mount->offset().x, 0.0, 1e-9);  // right ascension: no play, no motion
}

constexpr double kPlay = 6.0 / 10.0;  // 6" of play at 10"/s: 0.6 s of motion
INSTANTIATE_TEST_SUITE_P(
    Motions, MountMechanics,
    ::testing::Values(
        // Engaged toward larger rows: the first such motion goes through whole.
        Mechanics{"ForwardFirst", 6.0, 0.0, 0.0, {{63, 1}}, 1.0},
        // Reversing takes up the play first; going on the same way loses nothing more.
        Mechanics{"Reversal", 6.0, 0.0, 0.0, {{63, 1}, {63, 0}}, 1.0 - (1.0 - kPlay)},
        Mechanics{"ReversalThenOn",
                  6.0,
                  0.0,
                  0.0,
                  {{63, 1}, {63, 0}, {63, 0}},
                  1.0 - (1.0 - kPlay) - 1.0},
        // A reversal shorter than the play moves nothing; back again, nothing is lost.
        Mechanics{"InsideThePlay", 6.0, 0.0, 0.0, {{63, 1}, {21, 0}, {21, 1}}, 1.0 + 0.0},
        Mechanics{"NoPlay", 0.0, 0.0, 0.0, {{63, 1}, {63, 0}}, 0.0},
        // The mount runs 20 % slow or fast whatever it was told.
        Mechanics{"SlowRate", 0.0, -0.2, 0.0, {{63, 1}, {21, 0}}, 1.0 - 1.0 / 3.0},
        Mechanics{"FastRate", 0.0, 0.25, 0.0, {{42, 0}}, -2.0 / 3.0},
        // A motion that starts late still runs its whole length.
        Mechanics{"Response", 0.0, 0.0, 300.0, {{63, 1}}, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The controller answers late: nothing moves until its response time has passed.
TEST(SimMount, MotionStartsAfterTheResponseTime) {
  MountSettings settings;
  settings.responseMs = 200.0;
  Fixture f(settings);
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  f.send(group(63, 1, 0, 1));
  f.clock.advance(150);
  EXPECT_NEAR(f.mount->offset().x, 0.0, 1e-9);
  f.clock.advance(150);
  EXPECT_NEAR(f.mount->offset().x, 0.1 * kPixelsPerSecond, 1e-6);
}

// The past as it went: what offset() said at each moment, offsetAt() says afterwards.
TEST(SimMount, RemembersWhereItPointed) {
  MountSettings settings;
  settings.driftRa = 6.0;
  settings.periodicAmplitude = 3.0;
  settings.backlashDec = 4.0;
  settings.windGust = 2.0;
  settings.windInterval = 3.0;
  Fixture f(settings);
  ASSERT_TRUE(f.mount && f.line && f.line->ok());
  std::vector<std::pair<double, Sky::Point>> seen;
  for (int step = 0; step < 40; ++step) {
    if (step % 4 == 0) f.send(group(10 + step, step % 8 == 0, 30, step % 12 == 0));
    f.clock.advance(137);
    seen.emplace_back(f.mount->elapsedMs(), f.mount->offset());
  }
  for (const auto& [ms, p] : seen) {
    const Sky::Point then = f.mount->offsetAt(ms);
    EXPECT_NEAR(then.x, p.x, 1e-9) << ms;
    EXPECT_NEAR(then.y, p.y, 1e-9) << ms;
  }
}

// Gusts push the telescope aside, up to their strength, and let it go; the same seed
// blows the same gusts.
TEST(SimMount, GustsComeAndGo) {
  MountSettings settings;
  settings.windGust = 5.0;
  settings.windInterval = 20.0;
  settings.seed = 3;
  Fixture a(settings), b(settings);
  settings.seed = 4;
  Fixture c(settings);
  ASSERT_TRUE(a.mount && b.mount && c.mount);
  double strongest = 0.0;
  int calm = 0, differ = 0;
  for (int step = 0; step < 6000; ++step) {  // ten minutes, every 100 ms
    const Sky::Point p = a.mount->offsetAt(step * 100.0);
    const Sky::Point q = b.mount->offsetAt(step * 100.0);
    const Sky::Point r = c.mount->offsetAt(step * 100.0);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);
    const double push = std::hypot(p.x, p.y) * kResolution;
    strongest = std::max(strongest, push);
    calm += push == 0.0;
    differ += std::hypot(p.x - r.x, p.y - r.y) > 0.1;
  }
  EXPECT_LE(strongest, 5.0 + 1e-9);
  EXPECT_GT(strongest, 2.5);  // twenty or so gusts: the strongest is near the top
  EXPECT_GT(calm, 3000);      // between gusts the telescope is back where it was
  EXPECT_GT(differ, 100);
}

}  // namespace
}  // namespace astreval
