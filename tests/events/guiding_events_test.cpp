// SPDX-License-Identifier: GPL-3.0-or-later
// An imaging program's night through the event server, on the program's own cycle over the
// built-in sky: connect, start guiding and wait for it to settle, dither, pause, lose the
// star under a cloud, stop, shut down.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "guiding/calibration.h"
#include "tests/events/event_rig.h"
#include "ui/label_button.h"

namespace astreval::testing {
namespace {

bool hasCommonAttributes(const QJsonObject& e, quint16 instance = 1) {
  return e.value("Event").isString() && e.value("Timestamp").isDouble() &&
         e.value("Timestamp").toDouble() > 1.6e9 && e.value("Host").toString() == "testhost" &&
         e.value("Inst").toInt() == instance;
}

TEST(GuidingEvents, NewClientGetsVersionFirstAndAppStateLast) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(pumpUntil({&client}, [&] { return client.has("AppState"); }));
  ASSERT_GE(client.events.size(), 2u);
  const QJsonObject version = client.events.front();
  EXPECT_EQ(version.value("Event").toString(), "Version");
  EXPECT_EQ(version.value("PHDVersion").toString(), "9.9");
  EXPECT_TRUE(version.value("PHDSubver").isString());
  EXPECT_EQ(version.value("MsgVersion").toInt(), 1);
  EXPECT_TRUE(version.value("OverlapSupport").isBool());
  EXPECT_EQ(client.named("AppState").front().value("State").toString(), "Looping");
  for (const QJsonObject& e : client.events)
    EXPECT_TRUE(hasCommonAttributes(e)) << e.value("Event").toString().toStdString();
  EXPECT_TRUE(client.badLines.empty());
  EXPECT_FALSE(client.has("StartGuiding"));
}

TEST(GuidingEvents, ClientJoiningWhileGuidingHearsTheLockAndTheGuiding) {
  EventRig rig;
  rig.start();
  rig.view().trackButton().click();  // the user starts tracking, not the protocol
  ASSERT_TRUE(rig.view().tracking());
  ProtocolClient client(rig.port());
  ASSERT_TRUE(pumpUntil({&client}, [&] { return client.has("AppState"); }));
  std::vector<QString> names;
  for (const QJsonObject& e : client.events) names.push_back(e.value("Event").toString());
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "Version");
  EXPECT_EQ(names.back(), "AppState");
  const auto lock = client.named("LockPositionSet");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].value("X").toInt(), rig.state.referenceX);
  EXPECT_EQ(lock[0].value("Y").toInt(), rig.state.referenceY);
  EXPECT_TRUE(client.has("StartGuiding"));
  EXPECT_EQ(client.named("AppState").back().value("State").toString(), "Guiding");
}

TEST(GuidingEvents, GuideStartsTrackingAndSettles) {
  // This is about the protocol's settle, not the seeing: the image motion of before (an
  // eighth of the FWHM, 0.60 pixels per axis at these 50 ms frames). A 20 cm aperture's is
  // 1.19 pixels per axis there (Sky::expectedJitterPixels): a 2-pixel tolerance held for
  // a second is then seldom met, and the settle timed out honestly (2.236 at the end).
  SkySettings sky = EventRig::brightStar();
  sky.jitter = 0.125;
  EventRig rig(sky);
  ProtocolClient& client = rig.startWithClient();
  const int id = client.request(
      "guide", QJsonObject{{"settle", settle(2.0, 1.0, 30.0)}, {"recalibrate", false}});
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_TRUE(rig.view().tracking());
  EXPECT_EQ(rig.view().trackButton().caption(), QStringLiteral("Track ON"));
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("SettleDone"); }, 700));

  const QJsonObject done = client.named("SettleDone").back();
  EXPECT_EQ(done.value("Status").toInt(-1), 0);
  EXPECT_FALSE(done.contains("Error"));
  // One Settling event for every frame the settle judged.
  EXPECT_EQ(done.value("TotalFrames").toInt(), static_cast<int>(client.named("Settling").size()));
  EXPECT_GE(done.value("TotalFrames").toInt(), 2);
  EXPECT_TRUE(client.has("StartGuiding"));
  EXPECT_TRUE(client.has("SettleBegin"));
  const auto settling = client.named("Settling");
  ASSERT_FALSE(settling.empty());
  EXPECT_EQ(settling.back().value("SettleTime").toDouble(), 1.0);
  EXPECT_GE(settling.back().value("Time").toDouble(), 1.0);
  EXPECT_LE(settling.back().value("Distance").toDouble(), 2.0);

  // Each guide step says where the star stood from the lock, as the cycle measured it.
  const auto steps = client.named("GuideStep");
  ASSERT_GE(steps.size(), static_cast<std::size_t>(done.value("TotalFrames").toInt()));
  for (const char* key : {"Frame", "Time", "dx", "dy", "RADistanceRaw", "DECDistanceRaw",
                          "StarMass", "SNR", "ErrorCode", "Mount"}) {
    EXPECT_TRUE(steps.back().contains(key)) << key;
  }
  EXPECT_EQ(steps.back().value("dx").toDouble(),
            rig.state.windowLeft + rig.state.starX - rig.state.referenceX);
  EXPECT_EQ(steps.back().value("dy").toDouble(),
            rig.state.windowTop + rig.state.starY - rig.state.referenceY);
  EXPECT_GT(steps.back().value("StarMass").toDouble(), 0.0);
  EXPECT_GT(steps.back().value("SNR").toDouble(), 3.0);
  for (std::size_t i = 1; i < steps.size(); ++i)
    EXPECT_GT(steps[i].value("Frame").toInt(), steps[i - 1].value("Frame").toInt());
  EXPECT_EQ(answerTo(rig, client, client.request("get_app_state")).value("result").toString(),
            "Guiding");
  EXPECT_FALSE(answerTo(rig, client, client.request("get_settling")).value("result").toBool(true));
}

TEST(GuidingEvents, SettleTimesOutWhenTheToleranceIsNeverMet) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 1.0, 3.0)}, [&] { return client.has("StartGuiding"); }, 10));
  // Nothing reaches the mount, and the lock is put 30 pixels away: the star stays where it
  // is, never within the tolerance.
  const int off = client.request("set_guide_output_enabled", QJsonArray{false});
  EXPECT_EQ(answerTo(rig, client, off).value("result").toInt(-1), 0);
  const int id = client.request("set_lock_position",
                                QJsonArray{rig.state.referenceX + 30, rig.state.referenceY});
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("SettleDone"); }, 200));
  const QJsonObject done = client.named("SettleDone").back();
  EXPECT_EQ(done.value("Status").toInt(), 1);
  EXPECT_FALSE(done.value("Error").toString().isEmpty());
}

struct DitherCase {
  const char* name;
  double amount;
  bool raOnly;
};

class Dither : public ::testing::TestWithParam<DitherCase> {};

TEST_P(Dither, LockMovesWithinTheAmountAndGuidingSettlesThere) {
  const DitherCase c = GetParam();
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("SettleDone"); }, 700));
  bool moved = false;
  for (int round = 0; round < 4; ++round) {
    client.events.clear();
    const int fromX = rig.state.referenceX;
    const int fromY = rig.state.referenceY;
    const int id = client.request("dither", QJsonObject{{"amount", c.amount},
                                                        {"raOnly", c.raOnly},
                                                        {"settle", settle(2.0, 0.5, 30.0)}});
    ASSERT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
    const auto dithered = client.named("GuidingDithered");
    ASSERT_EQ(dithered.size(), 1u);
    const int dx = dithered[0].value("dx").toInt();
    const int dy = dithered[0].value("dy").toInt();
    EXPECT_LE(std::abs(dx), c.amount);
    EXPECT_LE(std::abs(dy), c.amount);
    if (c.raOnly) {
      EXPECT_EQ(dy, 0);
    }
    // The reference the cycle guides to moved by just that, and the window keeps it inside.
    EXPECT_EQ(rig.state.referenceX, fromX + dx);
    EXPECT_EQ(rig.state.referenceY, fromY + dy);
    EXPECT_GE(rig.state.referenceX - rig.state.windowLeft, 4);
    EXPECT_LE(rig.state.referenceX - rig.state.windowLeft, 96);
    moved = moved || dx != 0 || dy != 0;
    const auto lock = client.named("LockPositionSet");
    ASSERT_EQ(lock.size(), 1u);
    EXPECT_EQ(lock[0].value("X").toInt(), fromX + dx);
    EXPECT_EQ(lock[0].value("Y").toInt(), fromY + dy);
    EXPECT_TRUE(client.has("SettleBegin"));
    EXPECT_TRUE(answerTo(rig, client, client.request("get_settling")).value("result").toBool());
    ASSERT_TRUE(rig.framesUntil(
        {&client}, [&] { return client.has("SettleDone"); }, 700));
    EXPECT_EQ(client.named("SettleDone").back().value("Status").toInt(-1), 0)
        << client.named("SettleDone").back().value("Error").toString().toStdString() << " "
        << QJsonDocument(client.named("Settling").back()).toJson().toStdString() << " lost "
        << client.named("StarLost").size() << " d " << dx << "," << dy;
  }
  EXPECT_TRUE(moved);  // four random offsets of up to 5 pixels are not all nothing
}

INSTANTIATE_TEST_SUITE_P(Amounts, Dither,
                         ::testing::Values(DitherCase{"both_axes_3", 3.0, false},
                                           DitherCase{"ra_only_5", 5.0, true},
                                           DitherCase{"both_axes_5", 5.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// GuideStep's RA and Dec distances through a calibration: the star's offset from the lock
// written on the measured axes, pixels (along West, and along North: a positive one
// wants an East, a South pulse), at whatever angle the camera is turned; without a
// calibration the camera's columns and rows, as the uncalibrated correction takes them.
struct AxesCase {
  const char* name;
  double angle;  // degrees the camera is turned, and the calibration measured it so
  bool calibrated;
};

class GuideStepAxes : public ::testing::TestWithParam<AxesCase> {};

TEST_P(GuideStepAxes, DistancesAreTheOffsetOnTheMountsAxes) {
  const AxesCase c = GetParam();
  SkySettings sky = EventRig::brightStar();
  sky.jitter = 0.125;  // the star where the guider puts it, to judge that it does
  EventRig rig(sky, MountSettings{}, c.angle);
  const double a = c.angle * M_PI / 180.0;
  if (c.calibrated) {
    // West and North as the turned camera sees them, 16.5 pixels per second of pulse.
    Calibration made;
    made.westX = 16.5 * std::cos(a);
    made.westY = 16.5 * std::sin(a);
    made.northX = -16.5 * std::sin(a);
    made.northY = 16.5 * std::cos(a);
    rig.view().cycle().setCalibration(made);
  }
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("StartGuiding"); }, 10));
  // The lock 3 pixels right of the star and 2 above it: offsets on both axes at once.
  const int id = client.request("set_lock_position",
                                QJsonArray{rig.state.referenceX + 3, rig.state.referenceY - 2});
  ASSERT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  client.events.clear();
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.named("GuideStep").size() >= 30; }, 60));

  const auto steps = client.named("GuideStep");
  bool offset = false;
  for (const QJsonObject& step : steps) {
    const double dx = step.value("dx").toDouble();
    const double dy = step.value("dy").toDouble();
    offset = offset || dx != 0.0 || dy != 0.0;
    const double ra = c.calibrated ? dx * std::cos(a) + dy * std::sin(a) : dx;
    const double dec = c.calibrated ? -dx * std::sin(a) + dy * std::cos(a) : dy;
    const double rawRa = step.value("RADistanceRaw").toDouble();
    const double rawDec = step.value("DECDistanceRaw").toDouble();
    EXPECT_NEAR(rawRa, ra, 0.002) << "dx " << dx << " dy " << dy;
    EXPECT_NEAR(rawDec, dec, 0.002) << "dx " << dx << " dy " << dy;
    EXPECT_EQ(step.value("RADistanceGuide").toDouble(), rawRa);
    EXPECT_EQ(step.value("DECDistanceGuide").toDouble(), rawDec);
    if (!c.calibrated) continue;
    // The pulses go against the distances, axis by axis.
    if (step.contains("RADirection") && std::abs(rawRa) >= 1.0) {
      EXPECT_EQ(step.value("RADirection").toString(), rawRa > 0 ? "East" : "West") << rawRa;
    }
    if (step.contains("DECDirection") && std::abs(rawDec) >= 1.0) {
      EXPECT_EQ(step.value("DECDirection").toString(), rawDec > 0 ? "South" : "North") << rawDec;
    }
  }
  EXPECT_TRUE(offset);  // the first step after the move stands 3 and 2 pixels off
  if (c.calibrated) {
    // Guided on those distances, the star came to the new lock: the last ten steps stand
    // within a pixel and a half of it on average (one alone may be out by the seeing).
    ASSERT_GE(steps.size(), 20u);
    double sum = 0.0;
    for (std::size_t i = steps.size() - 10; i < steps.size(); ++i)
      sum += std::hypot(steps[i].value("dx").toDouble(), steps[i].value("dy").toDouble());
    EXPECT_LE(sum / 10.0, 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, GuideStepAxes,
                         ::testing::Values(AxesCase{"unturned", 0.0, true},
                                           AxesCase{"turned90", 90.0, true},
                                           AxesCase{"turned135", 135.0, true},
                                           AxesCase{"turned90_uncalibrated", 90.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuidingEvents, PauseStopsTheMountAndTheStepsUntilResumed) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("SettleDone"); }, 700));
  rig.mount->poll();
  const auto sent = [&] {
    rig.mount->poll();
    return rig.mount->corrections() + rig.mount->ignored();
  };

  const int pause = client.request("set_paused", QJsonArray{true});
  EXPECT_EQ(answerTo(rig, client, pause).value("result").toInt(-1), 0);
  ASSERT_TRUE(client.has("Paused"));
  EXPECT_TRUE(answerTo(rig, client, client.request("get_paused")).value("result").toBool());
  EXPECT_EQ(answerTo(rig, client, client.request("get_app_state")).value("result").toString(),
            "Paused");
  const std::uint64_t before = sent();
  const std::size_t stepsBefore = client.named("GuideStep").size();
  for (int i = 0; i < 10; ++i) rig.frame();
  pumpUntil(
      {&client}, [] { return false; }, 20);
  EXPECT_EQ(sent(), before);  // nothing reached the mount's line
  EXPECT_EQ(client.named("GuideStep").size(), stepsBefore);
  EXPECT_TRUE(rig.view().tracking());  // still guiding, only held

  const int resume = client.request("set_paused", QJsonObject{{"paused", false}});
  EXPECT_EQ(answerTo(rig, client, resume).value("result").toInt(-1), 0);
  EXPECT_TRUE(client.has("Resumed"));
  for (int i = 0; i < 5; ++i) rig.frame();
  pumpUntil(
      {&client}, [] { return false; }, 20);
  EXPECT_EQ(sent(), before + 5 * 4);  // four bytes a frame again
  EXPECT_EQ(client.named("GuideStep").size(), stepsBefore + 5);
}

TEST(GuidingEvents, ThickCloudLosesTheStar) {
  SkySettings cloudy = EventRig::brightStar();
  cloudy.thickCloudStart = 8.0;  // seconds into the night
  cloudy.thickCloudSeconds = 60.0;
  EventRig rig(cloudy);
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("StarLost"); }, 600));
  const QJsonObject lost = client.named("StarLost").front();
  for (const char* key : {"Frame", "Time", "StarMass", "SNR", "AvgDist", "ErrorCode", "Status"})
    EXPECT_TRUE(lost.contains(key)) << key;
  EXPECT_NE(lost.value("ErrorCode").toInt(), 0);
  EXPECT_TRUE(pumpUntil({&client}, [&] {
    const auto states = client.named("AppState");
    return !states.empty() && states.back().value("State").toString() == "LostLock";
  }));
  EXPECT_EQ(answerTo(rig, client, client.request("get_app_state")).value("result").toString(),
            "LostLock");
}

TEST(GuidingEvents, StopCaptureEndsGuidingAndTheButtonFollows) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("GuideStep"); }, 50));
  const int id = client.request("stop_capture");
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_FALSE(rig.view().tracking());
  EXPECT_EQ(rig.view().trackButton().caption(), QStringLiteral("Track"));
  EXPECT_TRUE(client.has("GuidingStopped"));
  EXPECT_TRUE(client.has("LockPositionLost"));
  // The settle that was under way ends, failed.
  ASSERT_TRUE(client.has("SettleDone"));
  EXPECT_EQ(client.named("SettleDone").back().value("Status").toInt(), 1);
  EXPECT_TRUE(answerTo(rig, client, client.request("get_lock_position")).value("result").isNull());
  // The user's own "Track" afterwards still works, and the protocol hears of it.
  rig.view().trackButton().click();
  EXPECT_TRUE(rig.view().tracking());
  EXPECT_TRUE(pumpUntil({&client}, [&] { return client.named("StartGuiding").size() == 2; }));
}

TEST(GuidingEvents, UsersClickStillMovesTheWindowWhileTheProtocolGuides) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("StartGuiding"); }, 10));
  const int leftBefore = rig.state.windowLeft;
  rig.view().leftButtonDown(rig.state.referenceX + 60, rig.state.referenceY);  // as a click
  EXPECT_NE(rig.state.windowLeft, leftBefore);
  // Within the reference bounds a click keeps.
  EXPECT_EQ(rig.state.windowLeft, rig.state.referenceX - 4);
}

TEST(GuidingEvents, ShutdownAnswersThenClosesTheProgram) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  const auto paramFile = rig.dir.path() / "campar.dat";
  std::filesystem::remove(paramFile);
  const int id = client.request("shutdown");
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_TRUE(pumpUntil({&client}, [&] { return rig.closeAsked; }));
  EXPECT_FALSE(rig.window->isVisible());
  EXPECT_TRUE(std::filesystem::exists(paramFile));  // closed as the user closes it
}

}  // namespace
}  // namespace astreval::testing
