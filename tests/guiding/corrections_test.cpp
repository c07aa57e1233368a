// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guide_corrections.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/case_name.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

using Bytes = std::array<std::uint8_t, 4>;

// --- With the default parameters ------------------------------------------------------

struct OffsetCase {
  std::int16_t dX, dY;
  bool invertRa, invertDec;
  Bytes bytes;
  int raPercent;
  bool raFlagged;
  int decPercent;
  bool decFlagged;
};

class DefaultCorrection : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(DefaultCorrection, BytesAndPercentages) {
  const OffsetCase& c = GetParam();
  const GuideCorrection k = computeCorrection(c.dX, c.dY, GuideParams{}, c.invertRa, c.invertDec);
  EXPECT_EQ(k.bytes, c.bytes);
  EXPECT_EQ(k.ra.percent, c.raPercent);
  EXPECT_EQ(k.ra.flagged, c.raFlagged);
  EXPECT_EQ(k.dec.percent, c.decPercent);
  EXPECT_EQ(k.dec.flagged, c.decFlagged);
  // Shown as measured, whatever the reversal.
  EXPECT_EQ(k.ra.offset, c.dX);
  EXPECT_EQ(k.dec.offset, c.dY);
  EXPECT_NEAR(k.resolution, 0.60666, 5e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, DefaultCorrection,
    ::testing::Values(
        // 5 x 3.82197 = 19.11 -> 19; 17 x 3.82197 = 64.97 -> 65, clamped.
        OffsetCase{5, -17, false, false, {77, 0, 254, 3}, 30, false, 100, true},
        OffsetCase{5, -17, true, false, {76, 1, 254, 3}, 30, false, 100, true},
        OffsetCase{5, -17, false, true, {77, 0, 255, 2}, 30, false, 100, true},
        OffsetCase{5, -17, true, true, {76, 1, 255, 2}, 30, false, 100, true},
        // On the reference: still four bytes; a zero offset reversed stays non-negative.
        OffsetCase{0, 0, false, false, {1, 0, 3, 2}, 0, false, 0, false},
        OffsetCase{0, 0, true, true, {1, 0, 3, 2}, 0, false, 0, false},
        // 3.82 -> 4, 4 / 63 = 6.35 %.
        OffsetCase{-1, 1, false, false, {16, 1, 19, 2}, 6, false, 6, false},
        // 16 pixels: 61.15 -> 61, 97 %; 17 pixels clamps.
        OffsetCase{16, -16, false, false, {245, 0, 246, 3}, 97, false, 97, false},
        OffsetCase{-17, 17, false, false, {252, 1, 255, 2}, 100, true, 100, true},
        OffsetCase{32767, -32768, false, false, {253, 0, 254, 3}, 100, true, 100, true},
        OffsetCase{-32768, -32768, true, true, {253, 0, 255, 2}, 100, true, 100, true}),
    [](const auto& info) {
      const OffsetCase& c = info.param;
      return testing::caseNameOf("dX", c.dX, "dY", c.dY, c.invertRa ? "InvertRa" : "Ra",
                                 c.invertDec ? "InvertDec" : "Dec");
    });

// --- Parameters that make no usable scale ---------------------------------------------

struct ParamsCase {
  const char* name;
  GuideParams params;
  std::int16_t offset;  // on both axes
  int raMagnitude;
  bool raFlagged;
  int decMagnitude;
  bool decFlagged;
};

GuideParams with(double focal, double pixel, double ra, double dec) {
  GuideParams p;
  p.focalLength = focal;
  p.pixelSize = pixel;
  p.raDriftSpeed = ra;
  p.decDriftSpeed = dec;
  return p;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class UnusableScale : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(UnusableScale, AxisSendsNothingAndIsFlagged) {
  const ParamsCase& c = GetParam();
  for (const int sign : {1, -1}) {
    const auto offset = static_cast<std::int16_t>(sign * c.offset);
    SCOPED_TRACE(offset);
    const GuideCorrection k = computeCorrection(offset, offset, c.params, false, false);
    EXPECT_EQ(k.ra.magnitude, c.raMagnitude);
    EXPECT_EQ(k.ra.flagged, c.raFlagged);
    EXPECT_EQ(k.dec.magnitude, c.decMagnitude);
    EXPECT_EQ(k.dec.flagged, c.decFlagged);
    EXPECT_EQ(k.ra.percent, static_cast<int>(std::lround(c.raMagnitude * 100.0 / 63.0)));
    EXPECT_EQ(k.dec.percent, static_cast<int>(std::lround(c.decMagnitude * 100.0 / 63.0)));
    // The direction still follows the offset, and the pairs keep their layout.
    const int d = offset >= 0 ? 1 : 0;
    EXPECT_EQ(k.bytes, (Bytes{static_cast<std::uint8_t>(4 * c.raMagnitude + d),
                              static_cast<std::uint8_t>(1 - d),
                              static_cast<std::uint8_t>(4 * c.decMagnitude + 2 + d),
                              static_cast<std::uint8_t>(3 - d)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Params, UnusableScale,
    ::testing::Values(
        ParamsCase{"ZeroRaSpeed", with(340, 10, 0, 10), 5, 0, true, 19, false},
        ParamsCase{"NegativeZeroRaSpeed", with(340, 10, -0.0, 10), 5, 0, true, 19, false},
        ParamsCase{"NegativeDecSpeed", with(340, 10, 10, -10), 5, 19, false, 0, true},
        ParamsCase{"NaNDecSpeed", with(340, 10, 10, kNaN), 5, 19, false, 0, true},
        ParamsCase{"ZeroFocalLength", with(0, 10, 10, 10), 5, 0, true, 0, true},
        ParamsCase{"ZeroFocalAndPixel", with(0, 0, 10, 10), 5, 0, true, 0, true},
        ParamsCase{"NegativeFocalLength", with(-340, 10, 10, 10), 5, 0, true, 0, true},
        ParamsCase{"NaNFocalLength", with(kNaN, 10, 10, 10), 5, 0, true, 0, true},
        ParamsCase{"NegativePixelSize", with(340, -10, 10, 10), 5, 0, true, 0, true},
        ParamsCase{"InfiniteOptics", with(kInf, kInf, 10, 10), 5, 0, true, 0, true},
        // Usable but extreme: huge scales clamp, vanishing ones send 0 unflagged.
        ParamsCase{"TinySpeedClamps", with(340, 10, 1e-300, 10), 5, 63, true, 19, false},
        ParamsCase{"HugePixelClamps", with(340, 1e308, 10, 10), 1, 63, true, 63, true},
        ParamsCase{"InfiniteSpeed", with(340, 10, kInf, 10), 5, 0, false, 19, false},
        ParamsCase{"HugeFocalLength", with(1e300, 10, 10, 10), 5, 0, false, 0, false},
        ParamsCase{"TinySpeedOnReference", with(340, 10, 1e-300, 10), 0, 0, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- On the line ----------------------------------------------------------------------

// The test clock's time, watching the far end of the line at every idle: each byte is
// noted with the tick at which it was first seen. Waits for a byte are bounded.
class LineWatchingClock final : public TickClock {
 public:
  explicit LineWatchingClock(testing::PtyPair& pty) : pty_(pty) {}
  std::uint32_t GetTickCount() override { return time_.GetTickCount(); }
  void idle() override {
    watch(kWaitMs);
    time_.idle();
  }
  void pause(std::chrono::microseconds length) override { time_.pause(length); }

  // Reads what has reached the master, waiting up to waitMs for something to come.
  void watch(int waitMs) {
    pollfd p{pty_.masterFd(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return;
    for (const std::uint8_t b : pty_.readAvailable()) seen.emplace_back(b, GetTickCount());
  }

  std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;  // byte, tick

 private:
  // A written byte reaches the master within microseconds; this is only the bound.
  static constexpr int kWaitMs = 25;
  testing::PtyPair& pty_;
  TestTickClock time_{1000, 1};
};

TEST(SendCorrection, FourBytesWithAPauseBetweenEach) {
  testing::PtyPair pty;
  LineWatchingClock clock(pty);
  ProgramState state;
  RecordingMessageBoxes messages;
  ComPortMap ports;
  ports.map(1, pty.slavePath());
  SerialLink link(clock, messages, ports);
  link.openComPort(1, 9600);
  ASSERT_TRUE(link.isOpen());
  ASSERT_TRUE(messages.boxes.empty());

  const std::uint32_t start = clock.GetTickCount();
  sendCorrection(link, computeCorrection(5, -17, GuideParams{}, false, false));
  const std::uint32_t end = clock.GetTickCount();
  const std::size_t seenWhilePausing = clock.seen.size();
  for (int tries = 0; tries < 40 && clock.seen.size() < 4; ++tries) clock.watch(25);

  ASSERT_EQ(clock.seen.size(), 4u);
  const Bytes expected{77, 0, 254, 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(clock.seen[i].first, expected[i]) << i;
  // Each of the first three bytes is on the line before the pause that follows it, and
  // each pause lasts more than 5 ms; the last byte has no pause after it.
  EXPECT_EQ(seenWhilePausing, 3u);
  EXPECT_EQ(clock.seen[0].second, start);
  EXPECT_GT(clock.seen[1].second - clock.seen[0].second, 5u);
  EXPECT_GT(clock.seen[2].second - clock.seen[1].second, 5u);
  EXPECT_GT(end - clock.seen[2].second, 5u);
  EXPECT_EQ(clock.seen[3].second, end);
}

}  // namespace
}  // namespace astreval
