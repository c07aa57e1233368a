// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/guide_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <QFontInfo>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "platform/gdi.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/case_name.h"
#include "tests/support/pty_pair.h"
#include "ui/device_context.h"
#include "ui/fonts.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAmber = RGB(240, 176, 0);
constexpr std::uint32_t kRed = RGB(255, 0, 0);

// A guide window on a main-window-sized parent, its serial link on a pseudo-terminal.
class GuideWindowTest : public ::testing::Test {
 protected:
  GuideWindowTest() {
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    link_->openComPort(1, 9600);
    parent_.resize(541, 486);
    output_ = std::make_unique<SerialMountOutput>(*link_);
    guider_ = std::make_unique<Guider>(*output_);
    window_ = new GuideWindow(&parent_);
    parent_.show();
  }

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

  // Star and reference placed so that the offsets are dX and dY.
  void placeStar(int dX, int dY) {
    state_.windowLeft = 110;
    state_.windowTop = 70;
    state_.starX = 50;
    state_.starY = 40;
    state_.referenceX = static_cast<std::int16_t>(dX + 50 + 110);
    state_.referenceY = static_cast<std::int16_t>(dY + 40 + 70);
  }

  // Reads what crossed the line until `count` bytes came, with a bounded wait.
  Bytes readLine(std::size_t count) {
    Bytes got;
    for (int round = 0; round < 50 && got.size() < count; ++round) {
      pollfd fd{pty_.masterFd(), POLLIN, 0};
      ::poll(&fd, 1, 100);
      const Bytes more = pty_.readAvailable();
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  }

  // Whatever else arrives within one short, bounded wait.
  Bytes readRest() {
    pollfd fd{pty_.masterFd(), POLLIN, 0};
    ::poll(&fd, 1, 100);
    return pty_.readAvailable();
  }

  // The picture the window should show: the given texts at their anchors, in the window's
  // font, amber on black, the percentages in their own colours.
  QImage expectedPicture(const QString& dX, const QString& dY, const QString& raPercent, bool raRed,
                         const QString& decPercent, bool decRed) {
    QImage picture(window_->surface().size(), QImage::Format_RGB32);
    picture.fill(static_cast<QRgb>(kBlack));
    DeviceContext dc(picture);
    dc.SetBkColor(kBlack);
    dc.SetTextColor(kAmber);
    if (window_->font()) dc.SelectFont(&*window_->font());
    dc.TextOut(50, 23, dX);
    dc.TextOut(50, 53, dY);
    dc.TextOut(10, 23, "Delta X :");
    dc.TextOut(10, 53, "Delta Y :");
    dc.SetTextColor(raRed ? kRed : kAmber);
    dc.TextOut(75, 23, raPercent);
    dc.SetTextColor(decRed ? kRed : kAmber);
    dc.TextOut(75, 53, decPercent);
    return picture;
  }

  static int count(const QImage& image, std::uint32_t color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == color;
    }
    return n;
  }

  ProgramState state_;
  ParamRecord record_;
  GuideParams& params_ = record_.params;
  TestTickClock clock_;
  RecordingMessageBoxes boxes_;
  testing::PtyPair pty_;
  std::unique_ptr<SerialLink> link_;
  std::unique_ptr<SerialMountOutput> output_;
  std::unique_ptr<Guider> guider_;
  QWidget parent_;
  GuideWindow* window_ = nullptr;
};

TEST_F(GuideWindowTest, SitsInTheLowerLeftCornerBlackWithItsFont) {
  EXPECT_TRUE(boxes_.boxes.empty());  // the line opened
  EXPECT_EQ(window_->geometry(), QRect(2, 382, 105, 80));
  EXPECT_EQ(window_->surface().size(), QSize(103, 78));
  EXPECT_TRUE(window_->isVisible());
  ASSERT_TRUE(window_->font().has_value());
  EXPECT_EQ(QFontInfo(*window_->font()).family(), "MS Sans Serif");
  EXPECT_EQ(count(window_->surface(), kBlack), 103 * 78);
}

struct Frame {
  int dX, dY;
  bool invertRa, invertDec;
  double raDriftSpeed;
  Bytes bytes;
  const char* shownDX;
  const char* shownDY;
  const char* raPercent;
  bool raRed;
  const char* decPercent;
  bool decRed;
};

class GuideFrames : public GuideWindowTest, public ::testing::WithParamInterface<Frame> {};

// Each tracking update shows the offsets and percentages and puts its four bytes on the
// line, X pair first.
TEST_P(GuideFrames, ShowAndSendTheCorrection) {
  const Frame f = GetParam();
  placeStar(f.dX, f.dY);
  record_.invertRa = f.invertRa;
  record_.invertDec = f.invertDec;
  params_.raDriftSpeed = f.raDriftSpeed;

  updateGuide(true);
  EXPECT_EQ(readLine(4), f.bytes);
  EXPECT_TRUE(readRest().empty());
  EXPECT_EQ(window_->surface(),
            expectedPicture(f.shownDX, f.shownDY, f.raPercent, f.raRed, f.decPercent, f.decRed));
  EXPECT_GT(count(window_->surface(), kAmber), 100);
  EXPECT_EQ(count(window_->surface(), kRed) > 0, f.raRed || f.decRed);
  ASSERT_TRUE(guider_->lastCorrection().has_value());
  EXPECT_NEAR(window_->resolution(), 0.60666, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, GuideFrames,
    ::testing::Values(
        // The defaults' worked example: 5 px is 19 of 63, -17 px clamps to 63 in red.
        Frame{
            5, -17, false, false, 10.0, {77, 0, 254, 3}, " 5", "-17", " 30%", false, "100%", true},
        Frame{5, -17, true, false, 10.0, {76, 1, 254, 3}, " 5", "-17", " 30%", false, "100%", true},
        Frame{5, -17, false, true, 10.0, {77, 0, 255, 2}, " 5", "-17", " 30%", false, "100%", true},
        Frame{0, 0, false, false, 10.0, {1, 0, 3, 2}, " 0", " 0", "  0%", false, "  0%", false},
        Frame{
            -1, 16, false, false, 10.0, {16, 1, 247, 2}, "-1", "16", "  6%", false, " 97%", false},
        // A far-off star: the shown offset is cut to its first four characters.
        Frame{-1234,
              3,
              false,
              false,
              10.0,
              {252, 1, 47, 2},
              "-123",
              " 3",
              "100%",
              true,
              " 17%",
              false},
        // No usable scale on X: nothing to send on that axis, its percentage in red.
        Frame{5, 2, false, false, 0.0, {1, 0, 35, 2}, " 5", " 2", "  0%", true, " 13%", false}),
    [](const auto& info) {
      const Frame& f = info.param;
      return testing::caseNameOf("dX", f.dX, "dY", f.dY, f.invertRa ? "InvertRa" : "Ra",
                                 f.invertDec ? "InvertDec" : "Dec", "RaSpeed", f.raDriftSpeed);
    });

TEST_F(GuideWindowTest, NotTrackingClearsTheWindowAndSendsNothing) {
  placeStar(5, -17);
  updateGuide(true);
  ASSERT_EQ(readLine(4).size(), 4u);
  ASSERT_GT(count(window_->surface(), kAmber), 0);
  const GuideCorrection last = *guider_->lastCorrection();

  updateGuide(false);
  EXPECT_EQ(count(window_->surface(), kBlack), 103 * 78);
  EXPECT_EQ(guider_->lastCorrection()->bytes, last.bytes);

  // The line carries only the next tracking frame's bytes: the cleared update sent none.
  placeStar(0, 0);
  updateGuide(true);
  EXPECT_EQ(readLine(4), (Bytes{1, 0, 3, 2}));
  EXPECT_TRUE(readRest().empty());
}

TEST_F(GuideWindowTest, AnExposePaintsItBlackUntilTheNextUpdate) {
  placeStar(-1, 16);
  updateGuide(true);
  ASSERT_GT(count(window_->surface(), kAmber), 0);
  window_->exposeNow();
  EXPECT_EQ(count(window_->surface(), kBlack), 103 * 78);
  // What the screen shows is the surface inside the thin border.
  const QImage shown = window_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(count(shown, kBlack), 105 * 80);
}

// Between frames the link pauses 5 ms after each of the first three bytes.
TEST_F(GuideWindowTest, EachFrameTakesThreePausesOfTheTickCount) {
  placeStar(5, -17);
  const std::uint32_t start = clock_.GetTickCount();
  updateGuide(true);
  EXPECT_GE(elapsedTicks(clock_.GetTickCount(), start), 18);
  EXPECT_EQ(readLine(4).size(), 4u);
}

TEST(GuideWindowText, RightAlignedAndCut) {
  EXPECT_EQ(GuideWindow::fieldText(5, 2, 4), " 5");
  EXPECT_EQ(GuideWindow::fieldText(-17, 2, 4), "-17");
  EXPECT_EQ(GuideWindow::fieldText(-32768, 2, 4), "-327");
  EXPECT_EQ(GuideWindow::fieldText(6, 3, 3), "  6");
  EXPECT_EQ(GuideWindow::fieldText(100, 3, 3), "100");
}

}  // namespace
}  // namespace astreval
