// SPDX-License-Identifier: GPL-3.0-or-later
// The calibration through the event server, on the program's own cycle over the built-in
// sky: guide with recalibrate runs a calibration and then guides, each step is told as the
// protocol tells it, a failed run ends the guide request, and clear_calibration clears the
// calibration in use.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "guiding/calibration.h"
#include "guiding/calibration_file.h"
#include "guiding/calibration_run.h"
#include "tests/events/event_rig.h"
#include "ui/label_button.h"

namespace astreval::testing {
namespace {

// Where each named event first came among the client's events; -1 when it never did.
int firstIndex(const ProtocolClient& client, const char* name) {
  for (std::size_t i = 0; i < client.events.size(); ++i)
    if (client.events[i].value("Event").toString() == name) return static_cast<int>(i);
  return -1;
}

// The state the client last heard of; empty before any.
QString lastState(const ProtocolClient& client) {
  const std::vector<QJsonObject> states = client.named("AppState");
  return states.empty() ? QString() : states.back().value("State").toString();
}

// The built-in sky's image motion moves the star by a pixel or two from frame to frame:
// the settle's tolerance is wide enough for it, since what is judged here is that guiding
// starts and settles after the run, not how tightly it guides.
QJsonObject guideRecalibrate() {
  return QJsonObject{{"settle", settle(5.0, 1.0, 30.0)}, {"recalibrate", true}};
}

constexpr int kCalibrationFrames = 4000;  // a bound, far above what a run takes

TEST(CalibrationEvents, GuideWithRecalibrateCalibratesThenGuidesAndSettles) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  EXPECT_FALSE(
      answerTo(rig, client, client.request("get_calibrated")).value("result").toBool(true));

  const int id = client.request("guide", guideRecalibrate());
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_TRUE(rig.view().cycle().calibrating());
  EXPECT_FALSE(rig.view().tracking());  // the run first
  EXPECT_EQ(answerTo(rig, client, client.request("get_app_state")).value("result").toString(),
            "Calibrating");
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("SettleDone"); }, kCalibrationFrames));

  // The order a client waits on: the run, its end, guiding, then the settle.
  const int start = firstIndex(client, "StartCalibration");
  const int step = firstIndex(client, "Calibrating");
  const int complete = firstIndex(client, "CalibrationComplete");
  const int guiding = firstIndex(client, "StartGuiding");
  const int done = firstIndex(client, "SettleDone");
  ASSERT_GE(start, 0);
  EXPECT_LT(start, step);
  EXPECT_LT(step, complete);
  EXPECT_LT(complete, guiding);
  EXPECT_LT(guiding, done);
  // The settle is judged on the guided frames only: none during the run.
  EXPECT_LT(guiding, firstIndex(client, "Settling"));
  EXPECT_FALSE(client.has("CalibrationFailed"));
  EXPECT_EQ(client.named("StartCalibration").front().value("Mount").toString(), "sim mount");
  EXPECT_EQ(client.named("CalibrationComplete").front().value("Mount").toString(), "sim mount");

  const QJsonObject settled = client.named("SettleDone").back();
  EXPECT_EQ(settled.value("Status").toInt(-1), 0)
      << settled.value("Error").toString().toStdString();

  // The AppState went Calibrating while the run lasted, then Guiding.
  std::vector<QString> states;
  for (const QJsonObject& e : client.named("AppState"))
    states.push_back(e.value("State").toString());
  const auto calibrating = std::find(states.begin(), states.end(), "Calibrating");
  ASSERT_NE(calibrating, states.end());
  EXPECT_NE(std::find(calibrating, states.end(), "Guiding"), states.end());

  // Each step as the protocol shows it; the distance is that of the step's dx, dy, and
  // every leg of the run is there.
  std::set<QString> directions;
  for (const QJsonObject& e : client.named("Calibrating")) {
    for (const char* key : {"Mount", "dir", "dist", "dx", "dy", "pos", "step", "State"})
      ASSERT_TRUE(e.contains(key)) << key;
    EXPECT_NEAR(e.value("dist").toDouble(),
                std::hypot(e.value("dx").toDouble(), e.value("dy").toDouble()), 0.002);
    ASSERT_EQ(e.value("pos").toArray().size(), 2);
    EXPECT_GE(e.value("step").toInt(), 1);
    EXPECT_FALSE(e.value("State").toString().isEmpty());
    directions.insert(e.value("dir").toString());
  }
  EXPECT_EQ(directions, (std::set<QString>{"West", "East", "North", "South"}));
  // The West leg walks out: its steps count up, and its last step stands farthest out.
  std::vector<QJsonObject> west;
  for (const QJsonObject& e : client.named("Calibrating"))
    if (e.value("dir").toString() == "West" && e.value("State").toString() == "West calibration")
      west.push_back(e);
  ASSERT_GE(west.size(), 2u);
  for (std::size_t i = 1; i < west.size(); ++i)
    EXPECT_EQ(west[i].value("step").toInt(), west[i - 1].value("step").toInt() + 1);
  EXPECT_GT(west.back().value("dist").toDouble(), west.front().value("dist").toDouble());

  // The calibration is the cycle's, in use, and the protocol says so.
  ASSERT_TRUE(rig.view().cycle().calibration());
  EXPECT_TRUE(rig.view().guider().calibration());
  EXPECT_TRUE(rig.view().tracking());
  EXPECT_TRUE(answerTo(rig, client, client.request("get_calibrated")).value("result").toBool());
}

TEST(CalibrationEvents, AFailedCalibrationEndsTheGuideRequest) {
  MountSettings still;
  still.guideSpeed = 0.0;  // the pulses move nothing: the run cannot take up the play
  EventRig rig(EventRig::brightStar(), still);
  ProtocolClient& client = rig.startWithClient();
  const int id = client.request("guide", guideRecalibrate());
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("SettleDone"); }, kCalibrationFrames));

  ASSERT_TRUE(client.has("CalibrationFailed"));
  const QString reason = client.named("CalibrationFailed").front().value("Reason").toString();
  // The star moves on no axis: the run says so of the first axis it judges.
  EXPECT_TRUE(reason.toStdString() == failureLine(CalibrationFailure::NoMotionDec) ||
              reason.toStdString() == failureLine(CalibrationFailure::NoMotionRa))
      << reason.toStdString();
  EXPECT_LT(firstIndex(client, "CalibrationFailed"), firstIndex(client, "SettleDone"));
  const QJsonObject settled = client.named("SettleDone").back();
  EXPECT_EQ(settled.value("Status").toInt(), 1);
  EXPECT_EQ(settled.value("Error").toString(), reason);
  // Nothing guides after a failed run.
  EXPECT_FALSE(client.has("CalibrationComplete"));
  EXPECT_FALSE(client.has("StartGuiding"));
  EXPECT_FALSE(rig.view().tracking());
  EXPECT_FALSE(rig.view().cycle().calibrating());
  EXPECT_FALSE(
      answerTo(rig, client, client.request("get_calibrated")).value("result").toBool(true));
  EXPECT_EQ(client.named("AppState").back().value("State").toString(), "Looping");
  EXPECT_FALSE(answerTo(rig, client, client.request("get_settling")).value("result").toBool(true));
}

TEST(CalibrationEvents, StopCaptureStopsTheRunAndEndsTheGuideRequest) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, guideRecalibrate(), [&] { return client.named("Calibrating").size() >= 2; },
      kCalibrationFrames));
  const int id = client.request("stop_capture");
  EXPECT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  EXPECT_FALSE(rig.view().cycle().calibrating());
  ASSERT_TRUE(pumpUntil({&client}, [&] { return client.has("SettleDone"); }));
  EXPECT_TRUE(client.has("CalibrationFailed"));
  EXPECT_EQ(client.named("SettleDone").back().value("Status").toInt(), 1);

  // No pulse goes out after the stop, and no guiding starts.
  for (int i = 0; i < 3; ++i) rig.frame();  // a pulse sent before the stop runs out
  rig.mount->poll();
  const std::uint64_t before = rig.mount->corrections() + rig.mount->ignored();
  const std::size_t steps = client.named("Calibrating").size();
  for (int i = 0; i < 20; ++i) rig.frame();
  rig.mount->poll();
  EXPECT_EQ(rig.mount->corrections() + rig.mount->ignored(), before);
  pumpUntil(
      {&client}, [] { return false; }, 20);
  EXPECT_EQ(client.named("Calibrating").size(), steps);
  EXPECT_FALSE(client.has("StartGuiding"));
  EXPECT_FALSE(rig.view().tracking());
}

TEST(CalibrationEvents, TheMenusRunIsToldToClientsToo) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(pumpUntil({&client}, [&] { return client.has("AppState"); }));
  rig.view().startCalibration();
  ASSERT_TRUE(rig.view().cycle().calibrating());
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("CalibrationComplete"); }, kCalibrationFrames));
  EXPECT_TRUE(client.has("StartCalibration"));
  EXPECT_FALSE(client.named("Calibrating").empty());
  // Nobody asked for guiding: the frames loop on.
  EXPECT_FALSE(client.has("StartGuiding"));
  EXPECT_FALSE(rig.view().tracking());
  // The state that follows the run comes in its own line, which a slow build may not have
  // read yet when the run's end is.
  EXPECT_TRUE(rig.framesUntil(
      {&client}, [&] { return lastState(client) == "Looping"; }, 3))
      << lastState(client).toStdString();
}

TEST(CalibrationEvents, TrackPressedDuringTheRunEndsItAndGuidingGoesOn) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, guideRecalibrate(), [&] { return client.named("Calibrating").size() >= 2; },
      kCalibrationFrames));
  rig.view().trackButton().click();  // the user's "Track" wins over the run
  for (int i = 0; i < 4 && !rig.view().tracking(); ++i) rig.frame();
  ASSERT_TRUE(rig.view().tracking());
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("StartGuiding"); }, 20));
  EXPECT_TRUE(client.has("CalibrationFailed"));
  EXPECT_FALSE(client.has("CalibrationComplete"));
  EXPECT_FALSE(rig.view().cycle().calibrating());
  EXPECT_TRUE(rig.framesUntil(
      {&client}, [&] { return lastState(client) != "Calibrating"; }, 3))
      << lastState(client).toStdString();
}

// clear_calibration, by the protocol's names for what to clear.
struct ClearCase {
  const char* name;
  const char* params;  // JSON text, "" for none
  bool cleared;        // the mount's calibration is gone after it
  int errorCode;       // 0: the answer is the result 0
};

class ClearCalibration : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearCalibration, ClearsTheMountsCalibrationWhenAsked) {
  const ClearCase c = GetParam();
  EventRig rig;
  Calibration made;
  made.westX = 14.0;
  made.northY = -14.0;
  rig.view().cycle().setCalibration(made);
  rig.start();
  ProtocolClient client(rig.port());
  ASSERT_TRUE(answerTo(rig, client, client.request("get_calibrated")).value("result").toBool());

  QJsonValue params = QJsonValue::Undefined;
  if (*c.params != '\0') {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("{\"p\":") + c.params + "}");
    ASSERT_TRUE(doc.isObject()) << c.params;
    params = doc.object().value("p");
  }
  const QJsonObject answer = answerTo(rig, client, client.request("clear_calibration", params));
  if (c.errorCode != 0) {
    ASSERT_TRUE(answer.value("error").isObject());
    EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), c.errorCode);
  } else {
    ASSERT_TRUE(answer.contains("result")) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(answer.value("result").toInt(-1), 0);
  }
  EXPECT_EQ(rig.view().cycle().calibration().has_value(), !c.cleared);
  EXPECT_EQ(rig.view().guider().calibration().has_value(), !c.cleared);
  EXPECT_EQ(answerTo(rig, client, client.request("get_calibrated")).value("result").toBool(),
            !c.cleared);
}

INSTANTIATE_TEST_SUITE_P(
    Which, ClearCalibration,
    ::testing::Values(ClearCase{"NoParams", "", true, 0},
                      ClearCase{"Mount", "[\"mount\"]", true, 0},
                      ClearCase{"Both", "{\"which\":\"both\"}", true, 0},
                      ClearCase{"AdaptiveOpticsOnly", "[\"ao\"]", false, 0},
                      ClearCase{"UnknownName", "[\"sky\"]", false, rpc::kInvalidParams},
                      ClearCase{"NotAString", "[3]", false, rpc::kInvalidParams}),
    [](const auto& info) { return std::string(info.param.name); });

// Cleared through the protocol, the kept file goes as with "Effacer la calibration": the
// next start is uncalibrated.
TEST(CalibrationEvents, ClearedThroughTheProtocolIsGoneFromTheFileToo) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  rig.view().startCalibration();
  ASSERT_TRUE(rig.framesUntil(
      {&client}, [&] { return client.has("CalibrationComplete"); }, kCalibrationFrames));
  ASSERT_TRUE(std::filesystem::exists(rig.dir.path() / kCalibrationFileName));
  EXPECT_EQ(answerTo(rig, client, client.request("clear_calibration", QJsonArray{"mount"}))
                .value("result")
                .toInt(-1),
            0);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / kCalibrationFileName));
}

}  // namespace
}  // namespace astreval::testing
