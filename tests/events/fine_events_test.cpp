// SPDX-License-Identifier: GPL-3.0-or-later
// The event server in the fine mode: GuideStep's offsets and the settle are the sub-pixel
// ones the fine control works on, and they tell the guide log's story of the same frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "record/guide_log.h"
#include "tests/events/event_rig.h"
#include "tests/record/hand_frame.h"
#include "tests/support/guide_log_rows.h"
#include "ui/label_button.h"

namespace astreval::testing {
namespace {

// Keeps, per frame the cycle showed (counted as the monitor counts them), the offset the
// fine control was given: its reference less the star, frame pixels.
class FineOffsetsSeen final : public FrameObserver {
 public:
  struct Offset {
    double dX = 0.0;
    double dY = 0.0;
  };
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& f) override {
    ++frames_;
    if (f.tracking && !f.starLost && f.fine != nullptr) byFrame[frames_] = {f.fine->dX, f.fine->dY};
  }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::map<std::int64_t, Offset> byFrame;

 private:
  std::int64_t frames_ = 0;
};

double rounded3(double v) {
  return std::round(v * 1000.0) / 1000.0;
}

// On the built-in sky with the fine mode on (the camera view's "Guidage fin"), guided
// through the protocol: every GuideStep's dx, dy are the sub-pixel offset the fine control
// was given for that frame (star less lock), and the guide log of the same run writes the
// same frames with the same offsets.
TEST(FineEvents, GuideStepCarriesTheFineControlsSubPixelOffsets) {
  // Before the rig: its windows still tell these observers that tracking ended.
  ScratchDir logDir;
  const std::string logPath = (logDir.path() / "guide.txt").string();
  std::vector<std::string> errors;
  GuideLog log(logPath, "astreval", "9.9",
               ErrorReport("astreval", [&](const std::string& l) { errors.push_back(l); }));
  FineOffsetsSeen seen;
  EventRig rig;
  rig.view().fineAction().setChecked(true);
  rig.devices->observers.push_back(&seen);
  rig.devices->observers.push_back(&log);

  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)},
      [&] { return client.named("GuideStep").size() >= 40; }, 200));
  rig.view().trackButton().click();  // the run ends: the log closes its block
  log.flush();

  const auto steps = client.named("GuideStep");
  ASSERT_GE(steps.size(), 40u);
  int fractional = 0;
  for (const QJsonObject& step : steps) {
    const auto it = seen.byFrame.find(step.value("Frame").toInteger());
    ASSERT_NE(it, seen.byFrame.end()) << step.value("Frame").toInteger();
    const double dx = step.value("dx").toDouble();
    const double dy = step.value("dy").toDouble();
    EXPECT_EQ(dx, rounded3(-it->second.dX));
    EXPECT_EQ(dy, rounded3(-it->second.dY));
    // Uncalibrated, the distances are the camera's columns and rows.
    EXPECT_EQ(step.value("RADistanceRaw").toDouble(), dx);
    EXPECT_EQ(step.value("DECDistanceRaw").toDouble(), dy);
    if (dx != std::round(dx) || dy != std::round(dy)) ++fractional;
  }
  // The star's sub-pixel place on a seeing-moved sky is seldom a whole pixel: most steps.
  EXPECT_GE(fractional, static_cast<int>(steps.size()) / 2);

  // The guide log, frame by frame (its Time is the GuideStep's: seconds since guiding
  // started, to the ms). dx, dy and the Dec distance are the same numbers. The two RA
  // distances have opposite signs by their formats: GuideStep's is the star's offset along
  // the West axis (positive with an East pulse), the log's is paired with the pulse as its
  // readers take it (positive with W). The pulse itself, the same one, agrees.
  std::map<std::string, std::vector<std::string>> rowAt;
  for (const auto& row : guideLogRows(logPath)) {
    if (row.size() == 18 && row[2] == "Mount") rowAt[row[1]] = row;
  }
  int compared = 0;
  for (const QJsonObject& step : steps) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", step.value("Time").toDouble());
    const auto it = rowAt.find(time);
    ASSERT_NE(it, rowAt.end()) << time;
    const auto& row = it->second;
    EXPECT_NEAR(std::stod(row[3]), step.value("dx").toDouble(), 0.0005) << time;
    EXPECT_NEAR(std::stod(row[4]), step.value("dy").toDouble(), 0.0005) << time;
    EXPECT_NEAR(std::stod(row[5]), -step.value("RADistanceRaw").toDouble(), 0.0005) << time;
    EXPECT_NEAR(std::stod(row[6]), step.value("DECDistanceRaw").toDouble(), 0.0005) << time;
    const QString raDirection = step.value("RADirection").toString();
    EXPECT_EQ(row[10], raDirection.isEmpty() ? "" : raDirection.left(1).toStdString()) << time;
    const QString decDirection = step.value("DECDirection").toString();
    EXPECT_EQ(row[12], decDirection.isEmpty() ? "" : decDirection.left(1).toStdString()) << time;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(steps.size()));
}

// A new lock (set_lock_position, or a dither) in the fine mode moves the fine control's
// sub-pixel reference by the same pixels: the guider then brings the star there, and
// GuideStep measures from it.
TEST(FineEvents, NewLockMovesTheFineReferenceToo) {
  SkySettings sky = EventRig::brightStar();
  sky.jitter = 0.125;  // the star where the guider puts it, to judge that it does
  EventRig rig(sky);
  rig.view().fineAction().setChecked(true);
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)},
      [&] { return client.named("GuideStep").size() >= 5; }, 50));
  const AcquisitionCycle& cycle = rig.view().cycle();
  const double fromX = cycle.fineReferenceX();
  const double fromY = cycle.fineReferenceY();
  const int id = client.request("set_lock_position",
                                QJsonArray{rig.state.referenceX + 3, rig.state.referenceY - 2});
  ASSERT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_EQ(cycle.fineReferenceX(), fromX + 3.0);
  EXPECT_EQ(cycle.fineReferenceY(), fromY - 2.0);
  client.events.clear();
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.named("GuideStep").size() >= 60; }, 120));
  const auto steps = client.named("GuideStep");
  // The first frame after the move: the star still where it was, 3 px left of the new lock
  // and 2 below it (give or take the seeing).
  EXPECT_NEAR(steps.front().value("dx").toDouble(), -3.0, 1.5);
  EXPECT_NEAR(steps.front().value("dy").toDouble(), 2.0, 1.5);
  // Guided there: the last ten steps stand within a pixel and a half of it on average.
  double sum = 0.0;
  for (std::size_t i = steps.size() - 10; i < steps.size(); ++i)
    sum += std::hypot(steps[i].value("dx").toDouble(), steps[i].value("dy").toDouble());
  EXPECT_LE(sum / 10.0, 1.5);
}

// A guider side that only answers: guiding, with a camera, nothing moves.
class StillControl final : public GuiderControl {
 public:
  bool cameraPresent() const override { return true; }
  bool mountConnected() const override { return true; }
  std::string cameraName() const override { return "camera"; }
  std::string mountName() const override { return "mount"; }
  bool tracking() const override { return tracking_; }
  bool trackWaiting() const override { return false; }
  void startTracking() override { tracking_ = true; }
  void stopTracking() override { tracking_ = false; }
  FramePoint lockPosition() const override { return {150, 120}; }
  void moveLockPosition(FramePoint) override {}
  void centreWindowOn(FramePoint) override {}
  std::optional<FramePoint> starPosition() const override { return FramePoint{150, 120}; }
  int exposureCode() const override { return 0; }
  void setExposureCode(int) override {}
  void setMountSending(bool) override {}
  double pixelScale() const override { return 1.0; }
  const FrameBuffer& liveFrame() const override { return frame_; }
  std::string profileName() const override { return "night"; }
  bool calibrated() const override { return false; }
  bool calibrating() const override { return false; }
  CalibrationStart startCalibration() override { return CalibrationStart::NoStar; }
  void abortCalibration() override {}
  void clearCalibration() override {}
  void shutdown() override {}

 private:
  bool tracking_ = true;
  FrameBuffer frame_;
};

struct SettleCase {
  const char* name;
  double starDx;     // the fine star less the lock, frame pixels (x only)
  double tolerance;  // the settle's pixels
  bool settles;      // judged on the sub-pixel distance
};

class FineSettle : public ::testing::TestWithParam<SettleCase> {};

// The settle of a guide request is judged on the offset the fine control works on, not on
// its whole-pixel rounding: 1.4 px rounds to 1 (within 1.2) and is not settled; 0.6 rounds
// to 1 (beyond 0.8) and is.
TEST_P(FineSettle, JudgedOnTheSubPixelDistance) {
  const SettleCase c = GetParam();
  StillControl control;
  TestTickClock clock(1000);
  std::vector<QJsonObject> events;
  EventMonitor monitor(
      control, clock, EventMonitor::Identity{"testhost", 1, "9.9"},
      [&](const QByteArray& line) { events.push_back(QJsonDocument::fromJson(line).object()); });
  HandFrame hand;  // window at 100, 70; reference 150, 120
  monitor.trackingStarted(hand.shown(clock.GetTickCount(), nullptr));
  const QByteArray answer = monitor.handle(
      QJsonDocument(QJsonObject{{"method", "guide"},
                                {"params", QJsonObject{{"settle", settle(c.tolerance, 1.0, 60.0)}}},
                                {"id", 1}})
          .toJson(QJsonDocument::Compact));
  ASSERT_EQ(QJsonDocument::fromJson(answer).object().value("result").toInt(-1), 0);
  ASSERT_TRUE(monitor.settling());

  FineFrame fine;
  fine.x = 150.0 + c.starDx;
  fine.y = 120.0;
  fine.dX = -c.starDx;  // reference less star
  fine.dY = 0.0;
  const GuideCorrection sent{};
  for (int i = 0; i < 4 && monitor.settling(); ++i) {
    clock.advance(500);
    ShownFrame shown = hand.shown(clock.GetTickCount(), &sent);
    // The whole-pixel star, as the cycle rounds the fine one for the windows.
    shown.starX = static_cast<std::int16_t>(50 + std::lround(c.starDx));
    shown.fine = &fine;
    monitor.frameShown(shown);
  }

  std::vector<QJsonObject> settling, done, steps;
  for (const QJsonObject& e : events) {
    const QString name = e.value("Event").toString();
    if (name == "Settling") settling.push_back(e);
    if (name == "SettleDone") done.push_back(e);
    if (name == "GuideStep") steps.push_back(e);
  }
  ASSERT_FALSE(settling.empty());
  EXPECT_EQ(settling.front().value("Distance").toDouble(), std::fabs(c.starDx));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().value("dx").toDouble(), c.starDx);
  EXPECT_EQ(steps.front().value("dy").toDouble(), 0.0);
  if (c.settles) {
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value("Status").toInt(-1), 0);
  } else {
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(monitor.settling());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FineSettle,
                         ::testing::Values(SettleCase{"rounds_within_is_beyond", 1.4, 1.2, false},
                                           SettleCase{"rounds_beyond_is_within", 0.6, 0.8, true},
                                           SettleCase{"negative_beyond", -1.45, 1.3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval::testing
