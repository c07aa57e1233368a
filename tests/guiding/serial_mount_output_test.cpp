// SPDX-License-Identifier: GPL-3.0-or-later
// The serial output: the four bytes on the line, and how long the mount moves for them
// (the larger axis's magnitude in 63rds of a second); nothing moves when no line is open.
#include "guiding/serial_mount_output.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the line's far end holds, waiting a bounded number of short polls for `count` bytes.
Bytes readLine(testing::PtyPair& pty, std::size_t count) {
  Bytes got;
  for (int round = 0; round < 20 && got.size() < count; ++round) {
    pollfd fd{pty.masterFd(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    const Bytes more = pty.readAvailable();
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

struct MotionCase {
  const char* name;
  std::int16_t dX, dY;  // pixels
  int ms;               // the larger magnitude x 1000 / 63, rounded
};

class SerialMotion : public ::testing::TestWithParam<MotionCase> {
 protected:
  SerialMotion() {
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
  }
  testing::PtyPair pty_;
  TestTickClock clock_{1000};
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  std::unique_ptr<SerialLink> link_;
};

// At the default optics and speeds a pixel is 3.82 63rds of a second.
TEST_P(SerialMotion, LastsTheLargerMagnitudeAndTheBytesGoOut) {
  const MotionCase& c = GetParam();
  link_->openComPort(1, 9600);
  ASSERT_TRUE(link_->isOpen());
  const GuideCorrection correction = computeCorrection(c.dX, c.dY, GuideParams{}, false, false);
  SerialMountOutput output(*link_);
  EXPECT_EQ(output.send(correction), std::chrono::milliseconds(c.ms))
      << "magnitudes " << correction.ra.magnitude << " and " << correction.dec.magnitude;
  EXPECT_EQ(readLine(pty_, 4), Bytes(correction.bytes.begin(), correction.bytes.end()));
}

INSTANTIATE_TEST_SUITE_P(Corrections, SerialMotion,
                         ::testing::Values(MotionCase{"OnTheReference", 0, 0, 0},
                                           MotionCase{"RaOnly", 12, 0, 730},      // 46
                                           MotionCase{"DecLarger", 5, -10, 603},  // 19, 38
                                           MotionCase{"RaLarger", -10, 5, 603},   // 38, 19
                                           MotionCase{"Clamped", 0, 40, 1000}),   // 63
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialMountOutput, NothingMovesWithoutAnOpenLine) {
  TestTickClock clock{1000};
  RecordingMessageBoxes boxes;
  ProgramState state;
  SerialLink link(clock, boxes, ComPortMap{});
  ASSERT_FALSE(link.isOpen());
  SerialMountOutput output(link);
  EXPECT_EQ(output.send(computeCorrection(12, -5, GuideParams{}, false, false)),
            std::chrono::milliseconds(0));
}

TEST(MountOutputMotion, IsTheMagnitudeIn63rdsOfASecondRounded) {
  const int magnitudes[] = {0, 1, 2, 32, 62, 63};
  const int ms[] = {0, 16, 32, 508, 984, 1000};
  for (std::size_t i = 0; i < std::size(magnitudes); ++i)
    EXPECT_EQ(motionOf(magnitudes[i]), std::chrono::milliseconds(ms[i])) << magnitudes[i];
}

}  // namespace
}  // namespace astreval
