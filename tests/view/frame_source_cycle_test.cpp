// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "camera/frame_source.h"
#include "tests/view/view_rig.h"
#include "ui/label_button.h"
#include "view/exposure.h"

namespace astreval::testing {
namespace {

// A camera that answers the cycle from a script: each takeFrame gives the next status,
// and a Ready frame is filled with a level that counts the frames handed over.
class ScriptedSource final : public FrameSource {
 public:
  bool start() override { return present; }
  std::optional<StartUpBox> startUpBox() const override { return box; }
  LinkResult prepare(const CameraSettings& settings, double exposureMs) override {
    prepared.push_back(exposureMs);
    contrast = settings.contrast;
    return lostInPrepare ? LinkResult::Lost : LinkResult::Ok;
  }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override {
    ++takes;
    const FrameStatus status = script.empty() ? FrameStatus::Pending : script.front();
    if (!script.empty()) script.pop_front();
    if (status != FrameStatus::Ready) return {status, false};
    ++handedOver;
    live.fill(static_cast<std::uint8_t>(handedOver));
    bool served = false;
    if (darkRequested) {
      dark = live;
      darkRequested = false;
      served = true;
    }
    return {FrameStatus::Ready, served};
  }
  void frameTaken() override { ++taken; }
  void setFrameArrived(std::function<void()> callback) override { arrived = std::move(callback); }

  std::function<void()> arrived;
  bool present = true;
  std::optional<StartUpBox> box;
  bool lostInPrepare = false;
  std::deque<FrameStatus> script;
  std::vector<double> prepared;
  std::uint16_t contrast = 0;
  int takes = 0;
  int handedOver = 0;
  int taken = 0;
};

class FrameSourceCycle : public ::testing::Test {
 protected:
  void open() {
    rig.openWith(source);
    setup = view().exposureStart();
  }
  CameraView& view() { return rig.view(); }
  void setCode(std::uint16_t code) {
    rig.state.camera.exposureCode = code;
    rig.window->ShowExposure();
  }
  void firstTick() {
    rig.clock.set(setup + 500);
    view().onTick();
  }

  ViewRig rig;
  ScriptedSource source;
  std::uint32_t setup = 0;
};

TEST_F(FrameSourceCycle, ASourceWithoutAStartUpBoxShowsNoneAtTheFirstTick) {
  open();
  firstTick();
  EXPECT_TRUE(rig.boxes.boxes.empty());
  EXPECT_FALSE(view().firstTick());
  EXPECT_EQ(source.prepared.size(), 1u);  // the rest of the first tick ran
}

TEST_F(FrameSourceCycle, ASourceThatFindsNoCameraGivesTheNoCameraBoxAndNoStep) {
  source.present = false;
  source.box = StartUpBox{"never", "shown"};
  open();
  firstTick();
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(100);
    view().onTick();
  }
  ASSERT_EQ(rig.boxes.boxes.size(), 1u);
  EXPECT_EQ(rig.boxes.boxes[0], (RecordingMessageBoxes::Box{"Pas de caméra", "Erreur"}));
  EXPECT_TRUE(source.prepared.empty());
  EXPECT_EQ(source.takes, 0);
}

TEST_F(FrameSourceCycle, TheSourcesBoxIsShownOnce) {
  source.box = StartUpBox{"Prête", "Caméra"};
  open();
  firstTick();
  view().onTick();
  ASSERT_EQ(rig.boxes.boxes.size(), 1u);
  EXPECT_EQ(rig.boxes.boxes[0], (RecordingMessageBoxes::Box{"Prête", "Caméra"}));
}

// A frame still on its way is neither measured nor drawn; the cycle looks again 50 ms
// later, and the long exposure is counted from the frame that finally came.
TEST_F(FrameSourceCycle, APendingFrameIsLookedForAgainSoonAndShownWhenItComes) {
  source.script = {FrameStatus::Pending, FrameStatus::Pending, FrameStatus::Ready};
  open();
  setCode(232);  // "1s": long
  firstTick();
  EXPECT_EQ(source.takes, 1);
  EXPECT_EQ(view().timerPeriod(), 50);
  EXPECT_EQ(source.taken, 0);
  EXPECT_EQ(view().liveFrame().at(120, 160), 0);  // nothing drawn from it
  EXPECT_EQ(view().exposureStart(), setup);

  rig.clock.advance(50);
  view().onTick();  // still pending: the exposure is long over, so no wait
  EXPECT_EQ(source.takes, 2);
  EXPECT_EQ(view().timerPeriod(), 50);

  rig.clock.advance(50);
  view().onTick();
  EXPECT_EQ(source.takes, 3);
  EXPECT_EQ(source.taken, 1);
  EXPECT_EQ(view().liveFrame().at(120, 160), 1);
  EXPECT_EQ(view().exposureStart(), rig.clock.GetTickCount());  // the next one counts from here
  // The shown frame reached the image: level 1 through the grey palette is not black.
  EXPECT_NE(pixel(view().frameBitmap(), 160, 120), pixel(view().frameBitmap(), 0, 300));
  EXPECT_EQ(view().timerPeriod(), 979);  // back to the long exposure's period

  // The next tick waits out the exposure before it asks again.
  const std::uint32_t shownAt = rig.clock.GetTickCount();
  view().onTick();
  EXPECT_GT(elapsedTicks(rig.clock.GetTickCount(), shownAt), 988);
  EXPECT_EQ(source.takes, 4);
}

// A source that says when its frame came has it taken at the next turn of the event loop
// (a timer of 0 ms), not at the 50 ms look; a word from it while no frame is awaited
// changes nothing.
TEST_F(FrameSourceCycle, AFrameThatArrivesIsTakenAtOnceNotAtTheNextLook) {
  source.script = {FrameStatus::Pending, FrameStatus::Ready};
  open();
  ASSERT_TRUE(source.arrived);
  setCode(232);  // "1s": long
  firstTick();
  EXPECT_EQ(source.takes, 1);
  EXPECT_EQ(view().timerPeriod(), 50);

  source.arrived();
  EXPECT_EQ(view().timerPeriod(), 0);
  view().onTick();
  EXPECT_EQ(source.takes, 2);
  EXPECT_EQ(source.taken, 1);
  EXPECT_EQ(view().timerPeriod(), 979);  // back to the long exposure's period

  source.arrived();  // nothing pending: the exposure's own period stays
  EXPECT_EQ(view().timerPeriod(), 979);
}

// The exposure handed to the source is the panel's, in milliseconds, short or long.
struct ExposureCase {
  const char* name;
  std::uint16_t code;
  double ms;
};
class SourceExposure : public FrameSourceCycle,
                       public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(SourceExposure, IsThePanelsExposureTime) {
  source.script = {FrameStatus::Ready};
  open();
  setCode(GetParam().code);
  firstTick();
  ASSERT_EQ(source.prepared.size(), 1u);
  EXPECT_NEAR(source.prepared[0], GetParam().ms, 0.01);
  EXPECT_NEAR(source.prepared[0], exposureTimeOf(exposureValueOf(GetParam().code)), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Codes, SourceExposure,
                         ::testing::Values(ExposureCase{"code96", 96, 0.3846},
                                           ExposureCase{"shortest_long211", 211, 398.39},
                                           ExposureCase{"preset1s", 232, 988.99},
                                           ExposureCase{"preset4s", 264, 3954.99}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameSourceCycle, ALostSourceIsReportedOnceAndNeverAskedAgain) {
  source.script = {FrameStatus::Ready, FrameStatus::Lost};
  open();
  firstTick();
  view().onTick();
  EXPECT_FALSE(view().cameraPresent());
  for (int i = 0; i < 4; ++i) {
    rig.clock.advance(100);
    view().onTick();
    sendMouse(view(), QEvent::MouseMove, 100, 100, Qt::NoButton, Qt::NoButton);
  }
  ASSERT_EQ(rig.boxes.boxes.size(), 1u);
  EXPECT_EQ(rig.boxes.boxes[0], (RecordingMessageBoxes::Box{"Caméra perdue", "Erreur"}));
  EXPECT_EQ(source.takes, 2);
  EXPECT_EQ(source.prepared.size(), 2u);
  EXPECT_EQ(source.taken, 1);
}

TEST_F(FrameSourceCycle, ASourceLostWhileTakingTheSettingsIsReportedToo) {
  source.lostInPrepare = true;
  open();
  firstTick();
  view().onTick();
  ASSERT_EQ(rig.boxes.boxes.size(), 1u);
  EXPECT_EQ(rig.boxes.boxes[0].text, "Caméra perdue");
  EXPECT_EQ(source.takes, 0);
}

TEST_F(FrameSourceCycle, ADarkRequestIsServedByTheNextFrameThatComes) {
  source.script = {FrameStatus::Ready, FrameStatus::Pending, FrameStatus::Ready};
  open();
  firstTick();
  view().darkButton().click();
  view().onTick();  // pending: the request waits
  EXPECT_TRUE(view().darkRequested());
  EXPECT_EQ(view().darkButton().caption(), QStringLiteral("En cours"));
  view().onTick();
  EXPECT_FALSE(view().darkRequested());
  EXPECT_EQ(view().darkButton().caption(), QStringLiteral("Acq Noir"));
  EXPECT_EQ(view().darkFrame().at(0, 0), 2);
}

}  // namespace
}  // namespace astreval::testing
