// SPDX-License-Identifier: GPL-3.0-or-later
// The guide update hands its correction to the mount output the guider was made with: the
// serial bytes, or another output, which then gets them all and the line none.
#include <gtest/gtest.h>
#include <poll.h>

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/mount_output.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"
#include "ui/guide_window.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Another output, as the INDI one is to the guide window: it keeps what it was given.
class KeptCorrections final : public MountOutput {
 public:
  std::chrono::milliseconds send(const GuideCorrection& correction) override {
    sent.push_back(correction);
    return std::chrono::milliseconds(0);
  }
  std::vector<GuideCorrection> sent;
};

class MountOutputTest : public ::testing::Test {
 protected:
  MountOutputTest() {
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    link_->openComPort(1, 9600);
    window_ = new GuideWindow(&parent_);
    // Offsets of +12 and -5 pixels: magnitudes 46 and 19 at the default optics and speeds.
    state_.windowLeft = 110;
    state_.windowTop = 70;
    state_.starX = 50;
    state_.starY = 40;
    state_.referenceX = 12 + 50 + 110;
    state_.referenceY = -5 + 40 + 70;
  }

  // The guider, made with this output, as the camera view makes it with the devices'.
  void makeGuider(MountOutput& output) { guider_ = std::make_unique<Guider>(output); }

  // One frame's guide update as the camera view makes it: while tracking the guider
  // computes and sends the correction of the state's positions; the window shows it, or
  // is cleared.
  void updateGuide(bool tracking) {
    std::optional<GuideCorrection> sent;
    if (tracking) {
      sent = guider_->guide(guideOffsets(state_.referenceX, state_.referenceY, state_.starX,
                                         state_.starY, state_.windowLeft, state_.windowTop),
                            params_, record_.raReversed(), record_.decReversed());
    }
    window_->showCorrection(sent ? &*sent : nullptr);
  }

  Bytes readLine(std::size_t count) {
    Bytes got;
    for (int round = 0; round < 20 && got.size() < count; ++round) {
      pollfd fd{pty_.masterFd(), POLLIN, 0};
      ::poll(&fd, 1, 50);
      const Bytes more = pty_.readAvailable();
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  }

  testing::PtyPair pty_;
  TestTickClock clock_{1000};
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  ParamRecord record_;
  GuideParams& params_ = record_.params;
  std::unique_ptr<SerialLink> link_;
  std::unique_ptr<Guider> guider_;
  KeptCorrections other_;
  QWidget parent_;
  GuideWindow* window_ = nullptr;
};

TEST_F(MountOutputTest, AnotherOutputGetsTheCorrectionAndTheSerialLineNothing) {
  KeptCorrections& other = other_;
  makeGuider(other);
  EXPECT_EQ(&guider_->mountOutput(), &other);
  updateGuide(true);
  updateGuide(false);  // not tracking: nothing to send
  ASSERT_EQ(other.sent.size(), 1u);
  const GuideCorrection expected = computeCorrection(12, -5, params_, false, false);
  EXPECT_EQ(other.sent[0].bytes, expected.bytes);
  EXPECT_EQ(other.sent[0].ra.magnitude, 46);
  EXPECT_EQ(other.sent[0].dec.magnitude, 19);
  EXPECT_EQ(other.sent[0].dec.direction, 0);
  EXPECT_TRUE(readLine(1).empty());
}

// Without another output the guider is made with the serial one: the bytes go out, and
// an output that exists beside it gets nothing.
TEST_F(MountOutputTest, TheSerialOutputPutsTheBytesOnTheLine) {
  KeptCorrections& other = other_;
  SerialMountOutput serial(*link_);
  makeGuider(serial);
  EXPECT_EQ(&guider_->mountOutput(), &serial);
  updateGuide(true);
  EXPECT_TRUE(other.sent.empty());
  const GuideCorrection expected = computeCorrection(12, -5, params_, false, false);
  EXPECT_EQ(readLine(4), Bytes(expected.bytes.begin(), expected.bytes.end()));
}

}  // namespace
}  // namespace astreval
