// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/camera_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/lpt_registers.h"
#include "platform/recording_port.h"
#include "tests/support/case_name.h"

namespace astreval {
namespace {

constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

// The accesses of sendByte for each byte, the camera answering at the first read.
Trace sent(std::initializer_list<std::uint8_t> bytes) {
  Trace trace;
  for (const std::uint8_t byte : bytes) {
    trace.insert(trace.end(),
                 {W(kData, byte), W(kControl, 0x04), R(kStatus, 0x08), W(kControl, 0x0E)});
  }
  return trace;
}

Trace operator+(Trace a, const Trace& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Everything in trace from index on reads address and nothing else.
bool onlyReadsFrom(const Trace& trace, std::size_t index, std::uint16_t address) {
  return std::all_of(trace.begin() + static_cast<std::ptrdiff_t>(index), trace.end(),
                     [&](const PortAccess& a) {
                       return a.kind == PortAccess::Kind::Read && a.address == address;
                     });
}

struct DetectCase {
  int changes;               // samples whose second status read differs from the first
  std::uint32_t clockStart;  // the tick count when detection starts
  bool present;
};

class Detection : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detection, CountsChangesWithinSamples) {
  const DetectCase& c = GetParam();
  RecordingPort port;
  TestTickClock clock(c.clockStart);
  // The status also changes from each sample to the next, which must not count.
  std::vector<std::uint8_t> status;
  Trace samples;
  for (int i = 0; i < 100; ++i) {
    const std::uint8_t first = i % 2 ? 0x10 : 0x27;
    const std::uint8_t second = i < c.changes ? first ^ 0x80 : first;
    status.insert(status.end(), {first, second});
    samples.insert(samples.end(), {R(kStatus, first), R(kStatus, second)});
  }
  port.script(kStatus, status);

  CameraLink link(port, clock);
  EXPECT_EQ(link.detectCamera(), c.present);

  const Trace reset{W(kControl, 0x20), W(kData, 0x75),    W(kControl, 0x0B), W(kControl, 0x0E),
                    W(kControl, 0x20), W(kControl, 0x0B), W(kControl, 0x0E)};
  EXPECT_EQ(port.log(), reset + samples);
  EXPECT_EQ(clock.pauses(), 3u);  // the three reset waits
  // Each sample lasts until the tick count is more than 2 past its start, wrap or not.
  EXPECT_EQ(clock.idleCalls(), 300u);
  EXPECT_EQ(elapsedTicks(clock.GetTickCount(), c.clockStart), 300);
}

INSTANTIATE_TEST_SUITE_P(Changes, Detection,
                         ::testing::Values(DetectCase{0, 0, false}, DetectCase{4, 0, false},
                                           DetectCase{5, 0, true}, DetectCase{100, 0, true},
                                           // wraps within the first sample, then again later
                                           DetectCase{5, 0xFFFFFFFEu, true},
                                           DetectCase{4, 0xFFFFFF00u, false}),
                         [](const auto& info) {
                           const DetectCase& c = info.param;
                           return testing::caseNameOf("Changes", c.changes, "ClockAt", c.clockStart,
                                                      c.present ? "Present" : "Absent");
                         });

TEST(CameraLink, SendByteWaitsForTheHandshakeBitOnly) {
  RecordingPort port;
  TestTickClock clock;
  port.script(kStatus, {0x00, 0xF7, 0x08});  // every bit but the handshake, then it
  CameraLink link(port, clock);

  EXPECT_EQ(link.sendByte(11), LinkResult::Ok);
  EXPECT_EQ(port.log(), (Trace{W(kData, 11), W(kControl, 0x04), R(kStatus, 0x00), R(kStatus, 0xF7),
                               R(kStatus, 0x08), W(kControl, 0x0E)}));
}

TEST(CameraLink, PulseIsInitializeLowForAShortDelay) {
  RecordingPort port;
  TestTickClock clock;
  CameraLink link(port, clock);
  link.pulseControl();
  EXPECT_EQ(port.log(), (Trace{W(kControl, 0x0B), W(kControl, 0x0E)}));
  EXPECT_EQ(clock.pauses(), 1u);
}

TEST(CameraLink, UploadSendsTheLowBytesInCommandOrder) {
  RecordingPort port;
  TestTickClock clock;
  port.hold(kStatus, 0x08);
  CameraSettings settings;  // start-up geometry: top 2, left 8, 80 pixels, 240 lines
  settings.brightness = 0x01AB;
  settings.contrast = 0x0233;
  settings.whiteBalance = 0xFF77;
  CameraLink link(port, clock);

  EXPECT_EQ(link.uploadSettings(settings), LinkResult::Ok);
  EXPECT_EQ(port.log(), sent({11, 0xAB, 17, 240, 19, 80, 13, 2, 15, 8, 25, 0x33, 31, 0x77}));
}

struct ProbeCase {
  const char* name;
  std::vector<std::uint8_t> replies;  // data register reads; the last one is held
  int reads;                          // reads the probe makes
  bool bidirectional;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, ReadsTheReplyUntilBitZero) {
  const ProbeCase& c = GetParam();
  RecordingPort port;
  TestTickClock clock;
  port.script(kStatus, {0x08, 0x08, 0x08, 0x08, 0x00});  // two bytes, line high, then low
  port.script(kData, c.replies);
  CameraLink link(port, clock);

  const ProbeResult probe = link.probePortMode();
  EXPECT_EQ(probe.result, LinkResult::Ok);
  EXPECT_EQ(probe.bidirectional, c.bidirectional);

  Trace replies;
  for (int i = 0; i < c.reads; ++i) {
    replies.push_back(R(kData, c.replies[std::min<std::size_t>(i, c.replies.size() - 1)]));
  }
  const Trace expected = Trace{W(kControl, 0x0B), W(kControl, 0x0E)} + sent({29, 4}) +
                         Trace{W(kControl, 0x24), R(kStatus, 0x08), W(kControl, 0x2C),
                               R(kStatus, 0x08),  R(kStatus, 0x00), W(kControl, 0x24)} +
                         replies + Trace{W(kControl, 0x00), W(kControl, 0x0B), W(kControl, 0x0E)};
  EXPECT_EQ(port.log(), expected);
  EXPECT_EQ(clock.pauses(), 4u);  // two pulses, the short delay, the probe's count
}

INSTANTIATE_TEST_SUITE_P(Replies, Probe,
                         ::testing::Values(ProbeCase{"Bidirectional", {247}, 1, true},
                                           ProbeCase{"NoReply", {246}, 101, false},
                                           ProbeCase{"OtherReply", {0x00, 0x81}, 2, false},
                                           ProbeCase{
                                               "LateBidirectional", {0x06, 0xF6, 0xF7}, 3, true},
                                           ProbeCase{"ReplyAtLastRead",
                                                     [] {
                                                       std::vector<std::uint8_t> r(100, 0xF6);
                                                       r.push_back(0xF7);
                                                       return r;
                                                     }(),
                                                     101, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera that stops answering: the poll gives up after a second of the tick clock, which
// here passes only at the poll's idle calls, and the operation stops there.
TEST(LostCamera, SendByteGivesUpAfterASecond) {
  RecordingPort port;
  const std::uint32_t start = 0xFFFFFE00u;  // the second crosses the tick count's wrap
  TestTickClock clock(start);
  CameraLink link(port, clock);

  EXPECT_EQ(link.sendByte(11), LinkResult::Lost);
  const Trace& log = port.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], W(kData, 11));
  EXPECT_EQ(log[1], W(kControl, 0x04));
  EXPECT_TRUE(onlyReadsFrom(log, 2, kStatus));  // no 0x0E after a lost handshake
  const std::int32_t waited = elapsedTicks(clock.GetTickCount(), start);
  EXPECT_GE(waited, CameraLink::kPollBoundMs);
  EXPECT_LE(waited, CameraLink::kPollBoundMs + 2);
  // The clock was read only every thousand reads.
  EXPECT_NEAR(static_cast<double>(log.size() - 2), 1000.0 * static_cast<double>(waited), 2000);
}

TEST(LostCamera, UploadStopsAtTheByteThatWasNotAnswered) {
  RecordingPort port;
  TestTickClock clock;
  port.script(kStatus, {0x08, 0x08, 0x00});  // two bytes answered, then the line stays low
  CameraLink link(port, clock);

  EXPECT_EQ(link.uploadSettings(CameraSettings{}), LinkResult::Lost);
  const Trace& log = port.log();
  const Trace head = sent({11, 170}) + Trace{W(kData, 17), W(kControl, 0x04)};
  ASSERT_GT(log.size(), head.size());
  EXPECT_EQ(Trace(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_TRUE(onlyReadsFrom(log, head.size(), kStatus));
  EXPECT_NEAR(clock.GetTickCount(), 1000, 3);
}

TEST(LostCamera, ProbeOfASilentCameraFindsNone) {
  RecordingPort port;
  TestTickClock clock;
  port.script(kStatus, {0x08, 0x08, 0x08});  // bytes answered, the line never falls again
  CameraLink link(port, clock);

  const ProbeResult probe = link.probePortMode();
  EXPECT_EQ(probe.result, LinkResult::Lost);
  EXPECT_FALSE(probe.bidirectional);
  const Trace head = Trace{W(kControl, 0x0B), W(kControl, 0x0E)} + sent({29, 4}) +
                     Trace{W(kControl, 0x24), R(kStatus, 0x08), W(kControl, 0x2C)};
  const Trace& log = port.log();
  ASSERT_GT(log.size(), head.size());
  EXPECT_EQ(Trace(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_TRUE(onlyReadsFrom(log, head.size(), kStatus));
  EXPECT_NEAR(clock.GetTickCount(), 1000, 3);
}

}  // namespace
}  // namespace astreval
