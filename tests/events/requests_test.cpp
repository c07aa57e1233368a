// SPDX-License-Identifier: GPL-3.0-or-later
// Every method's answer as the protocol shapes it, and the error objects for what cannot be
// a request, on the program's own cycle over the built-in sky.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <string>

#include "tests/events/event_rig.h"

namespace astreval::testing {
namespace {

// Drives the event server as a client would and checks what comes back, first against a table of
// methods, then against a table of lines that are no proper request. Each test builds its own
// EventRig and client, so nothing one request changes can reach the next case. A method row goes
// out through request(), answerTo() picks out the answer by its id, and the row's Shape chooses
// the checks that answer must pass. A bad line goes out raw, and its error is looked up by a fixed
// id or among the answers with a null one. The single tests follow a request beyond its answer, to
// the panel, the mount or a second client.
enum class Shape {
  Zero,
  Bool,
  String,
  Int,
  Number,
  IntArray,
  ProfileList,
  Object,
  Pair,
  PairOrNull,
  NumberOrNull,
  StarImage,
  Error
};

// One row of the table. The params are kept as JSON text so that a row can give them by position,
// as an array, or by name, as an object. The error code is compared only for Shape::Error, so the
// other rows leave it out.
struct MethodCase {
  const char* method;
  const char* params;  // JSON text, "" for none
  bool guiding;        // asked while the protocol guides
  Shape shape;
  int errorCode = 0;  // for Shape::Error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MethodCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const MethodCase& c, std::ostream* os) {
  *os << c.method;
}

// JSON has a single number type, so whole numbers are told apart by value: for 2.5 toInteger()
// falls back to 0, which differs from 2.5. isDouble() has to come first, because a string gives 0
// both ways and would pass as an integer.
bool isInt(const QJsonValue& v) {
  return v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger());
}

class Methods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Methods, AnswerHasTheDocumentedShape) {
  const MethodCase c = GetParam();
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  // Some answers depend on guiding: the table has dither both ways, answered with 0 under guiding
  // and with error 1 without. Waiting for a GuideStep makes sure guiding is really under way
  // before the row's request goes out.
  if (c.guiding) {
    ASSERT_TRUE(rig.guideUntil(
        client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("GuideStep"); }, 20));
  }
  // Undefined, not null, stands for a row without params, since null would be a JSON value of its
  // own.
  QJsonValue params = QJsonValue::Undefined;
  if (*c.params != '\0') {
    // Wrapping the text in an object lets arrays and objects be taken out the same way: [true]
    // becomes {"p":[true]} and the value of p is the array. A typing slip in a row leaves no
    // object, and the test stops before it sends something else than intended.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("{\"p\":") + c.params + "}");
    ASSERT_TRUE(doc.isObject()) << c.params;
    params = doc.object().value("p");
  }
  const int id = client.request(c.method, params);
  const QJsonObject answer = answerTo(rig, client, id);
  ASSERT_FALSE(answer.isEmpty()) << "no answer";
  EXPECT_EQ(answer.value("jsonrpc").toString(), "2.0");
  EXPECT_EQ(answer.value("id").toInt(), id);
  // An answer carries either an error or a result, not both. Error rows leave here, so everything
  // below may count on a result.
  if (c.shape == Shape::Error) {
    ASSERT_TRUE(answer.value("error").isObject()) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_FALSE(answer.contains("result"));
    EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), c.errorCode);
    EXPECT_FALSE(answer.value("error").toObject().value("message").toString().isEmpty());
    return;
  }
  ASSERT_TRUE(answer.contains("result")) << QJsonDocument(answer).toJson().toStdString();
  EXPECT_FALSE(answer.contains("error"));
  const QJsonValue r = answer.value("result");
  switch (c.shape) {
    case Shape::Zero:
      // toInt() also gives 0 for null, text or an object, so isInt() is what keeps those from
      // passing as the protocol's zero.
      EXPECT_TRUE(isInt(r) && r.toInt() == 0);
      break;
    case Shape::Bool:
      EXPECT_TRUE(r.isBool());
      break;
    case Shape::String:
      EXPECT_TRUE(r.isString() && !r.toString().isEmpty());
      break;
    case Shape::Int:
      EXPECT_TRUE(isInt(r) && r.toInt() > 0);
      break;
    case Shape::Number:
    case Shape::NumberOrNull:
      EXPECT_TRUE(r.isDouble() && r.toDouble() > 0.0);
      break;
    // The values must rise strictly: 100, 200, 200 would fail at the third, so duplicates are
    // refused as well as a wrong order.
    case Shape::IntArray: {
      ASSERT_TRUE(r.isArray());
      const QJsonArray a = r.toArray();
      ASSERT_GE(a.size(), 2);
      for (qsizetype i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(isInt(a[i]));
        if (i > 0) {
          EXPECT_GT(a[i].toInt(), a[i - 1].toInt());
        }
      }
      break;
    }
    // The rig has exactly one profile, named night. The size is asserted before the first element
    // is read.
    case Shape::ProfileList: {
      ASSERT_TRUE(r.isArray());
      ASSERT_EQ(r.toArray().size(), 1);
      const QJsonObject p = r.toArray()[0].toObject();
      EXPECT_TRUE(isInt(p.value("id")));
      EXPECT_EQ(p.value("name").toString(), "night");
      break;
    }
    case Shape::Object:
      ASSERT_TRUE(r.isObject());
      // Two methods share this shape and are told apart by name. The std::string is needed because
      // == on two char pointers would compare addresses. A new Object row with another method
      // would land in the else branch and be asked for a camera and a mount.
      if (std::string(c.method) == "get_profile") {
        EXPECT_EQ(r.toObject().value("name").toString(), "night");
        EXPECT_TRUE(isInt(r.toObject().value("id")));
      } else {
        // A missing device reads as an empty object, whose values are neither text nor bool, so it
        // fails both checks under its own name.
        for (const char* device : {"camera", "mount"}) {
          const QJsonObject d = r.toObject().value(device).toObject();
          EXPECT_TRUE(d.value("name").isString()) << device;
          EXPECT_TRUE(d.value("connected").isBool()) << device;
        }
      }
      break;
    // The row with PairOrNull asks while guiding, when there is a lock to report, so the array is
    // required here too.
    case Shape::Pair:
    case Shape::PairOrNull:
      ASSERT_TRUE(r.isArray());
      ASSERT_EQ(r.toArray().size(), 2);
      EXPECT_TRUE(r.toArray()[0].isDouble() && r.toArray()[1].isDouble());
      break;
    // The length of the decoded pixels ties the three fields together: an image of 21 by 21 must
    // decode to 882 bytes.
    case Shape::StarImage: {
      ASSERT_TRUE(r.isObject());
      const QJsonObject o = r.toObject();
      const int w = o.value("width").toInt();
      const int h = o.value("height").toInt();
      EXPECT_GE(w, 15);
      EXPECT_GE(h, 15);
      EXPECT_TRUE(isInt(o.value("frame")));
      EXPECT_EQ(o.value("star_pos").toArray().size(), 2);
      // 16-bit pixels, w x h of them.
      EXPECT_EQ(QByteArray::fromBase64(o.value("pixels").toString().toLatin1()).size(), 2 * w * h);
      break;
    }
    // Error rows have returned before the switch; the case only keeps the list of shapes complete.
    case Shape::Error:
      break;
  }
}

// Error 1 marks a well-formed request the program refuses, such as a dither without guiding, while
// -32602 marks params it cannot take, such as clearing "everything". Several methods have more
// than one row, to cover both forms of params or both outcomes.
INSTANTIATE_TEST_SUITE_P(
    Protocol, Methods,
    ::testing::Values(
        MethodCase{"get_app_state", "", false, Shape::String},
        MethodCase{"get_connected", "", false, Shape::Bool},
        MethodCase{"set_connected", "[true]", false, Shape::Zero},
        MethodCase{"set_connected", "[false]", false, Shape::Error, 1},
        MethodCase{"get_profiles", "", false, Shape::ProfileList},
        MethodCase{"get_profile", "", false, Shape::Object},
        MethodCase{"set_profile", "[1]", false, Shape::Zero},
        MethodCase{"set_profile", "{\"id\":2}", false, Shape::Error, 1},
        MethodCase{"get_current_equipment", "", false, Shape::Object},
        MethodCase{"get_exposure", "", false, Shape::Int},
        MethodCase{"set_exposure", "[2000]", false, Shape::Zero},
        MethodCase{"get_exposure_durations", "", false, Shape::IntArray},
        MethodCase{"loop", "", false, Shape::Zero},
        MethodCase{"stop_capture", "", false, Shape::Zero},
        MethodCase{"find_star", "", false, Shape::Pair},
        MethodCase{"get_lock_position", "", true, Shape::PairOrNull},
        MethodCase{"set_lock_position", "[150, 110]", true, Shape::Zero},
        MethodCase{"set_lock_position", "[150, 110, true]", false, Shape::Error, 1},
        MethodCase{"set_lock_position", "{\"X\":150,\"Y\":110,\"EXACT\":false}", false,
                   Shape::Zero},
        MethodCase{"guide", R"({"settle":{"pixels":2,"time":0.5,"timeout":30}})", false,
                   Shape::Zero},
        // recalibrate: a run from the star in the window, then guiding.
        MethodCase{"guide", R"([{"pixels":2,"time":0.5,"timeout":30}, true])", false, Shape::Zero},
        MethodCase{"dither", R"([3, false, {"pixels":2,"time":0.5,"timeout":30}])", true,
                   Shape::Zero},
        MethodCase{"dither", R"({"amount":3,"settle":{"pixels":2,"time":0.5,"timeout":30}})", false,
                   Shape::Error, 1},
        MethodCase{"get_settling", "", false, Shape::Bool},
        MethodCase{"set_paused", "[true, \"full\"]", false, Shape::Zero},
        MethodCase{"get_paused", "", false, Shape::Bool},
        MethodCase{"get_pixel_scale", "", false, Shape::Number},
        MethodCase{"get_calibrated", "", false, Shape::Bool},
        MethodCase{"clear_calibration", "[\"both\"]", false, Shape::Zero},
        MethodCase{"clear_calibration", "[\"everything\"]", false, Shape::Error, -32602},
        MethodCase{"get_guide_output_enabled", "", false, Shape::Bool},
        MethodCase{"set_guide_output_enabled", "[false]", false, Shape::Zero},
        MethodCase{"get_star_image", "[21]", false, Shape::StarImage},
        MethodCase{"save_image", "", false, Shape::Error, 1},
        MethodCase{"capture_single_frame", "{\"exposure\":1000}", false, Shape::Error, 1},
        MethodCase{"shutdown", "", false, Shape::Zero}),
    [](const auto& info) {
      // Test names must be unique within a suite and methods repeat, so the row's index is added:
      // the two set_connected rows become set_connected_2 and set_connected_3.
      return std::string(info.param.method) + "_" + std::to_string(info.index);
    });

TEST(Requests, SetExposureReachesThePanelAndTheCycle) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  const QJsonArray durations =
      answerTo(rig, client, client.request("get_exposure_durations")).value("result").toArray();
  ASSERT_GE(durations.size(), 3);
  // The middle of the offered list is a duration the program accepts. It has to differ from the
  // exposure set at the start, or the comparison of the panel's text below would fail.
  const int wanted = durations[durations.size() / 2].toInt();
  const QString before = rig.window->exposureText();
  // The fallback of -1 makes a missing result fail; a plain toInt() would turn it into the
  // expected 0.
  ASSERT_EQ(answerTo(rig, client, client.request("set_exposure", QJsonArray{wanted}))
                .value("result")
                .toInt(-1),
            0);
  EXPECT_EQ(answerTo(rig, client, client.request("get_exposure")).value("result").toInt(), wanted);
  EXPECT_NE(rig.window->exposureText(), before);  // the panel shows it
  EXPECT_TRUE(client.has("ConfigurationChange"));
}

TEST(Requests, GuideOutputOffSendsNothingWhileGuidingGoesOn) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  ASSERT_TRUE(rig.guideUntil(
      client, QJsonArray{settle(2.0, 0.5, 30.0)}, [&] { return client.has("GuideStep"); }, 20));
  const int id = client.request("set_guide_output_enabled", QJsonArray{false});
  ASSERT_EQ(answerTo(rig, client, id).value("result").toInt(-1), 0);
  // Here the fallback is true, so that an answer without a result cannot pass for output switched
  // off.
  EXPECT_FALSE(answerTo(rig, client, client.request("get_guide_output_enabled"))
                   .value("result")
                   .toBool(true));
  // The mount is polled before both counts, so that what guiding sent earlier falls into the first
  // one and is not taken for new output.
  rig.mount->poll();
  const std::uint64_t before = rig.mount->corrections() + rig.mount->ignored();
  const std::size_t steps = client.named("GuideStep").size();
  for (int i = 0; i < 5; ++i) rig.frame();
  // Steps reach the client over its connection, some time after the frames. The wait ends at five
  // more, and the exact count below then also catches one too many.
  pumpUntil({&client}, [&] { return client.named("GuideStep").size() >= steps + 5; });
  rig.mount->poll();
  EXPECT_EQ(rig.mount->corrections() + rig.mount->ignored(), before);
  EXPECT_EQ(client.named("GuideStep").size(), steps + 5);
}

// ---- what is not a request ----

struct BadInput {
  const char* name;
  QByteArray line;  // sent as is, CR LF added
  int code;
  bool idNull;  // the answer's id is null (the request's could not be read)
};

class BadRequests : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadRequests, ErrorObjectAndTheConnectionStays) {
  const BadInput c = GetParam();
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  client.sendRaw(c.line + "\r\n");
  // Either kind of answer ends the wait, so one with the wrong kind of id fails at the checks
  // below instead of running into the time limit.
  ASSERT_TRUE(
      pumpUntil({&client}, [&] { return !client.nullIdAnswers.empty() || client.answered(41); }));
  // The id comes back where it could be read, null where the line was no request at all.
  ASSERT_EQ(client.nullIdAnswers.size(), c.idNull ? 1u : 0u);
  ASSERT_EQ(client.answered(41), !c.idNull);
  // The two asserts above guard this line: front() needs an element, and at(41) throws when the id
  // is absent.
  const QJsonObject answer = c.idNull ? client.nullIdAnswers.front() : client.answers.at(41);
  ASSERT_TRUE(answer.value("error").isObject()) << QJsonDocument(answer).toJson().toStdString();
  EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), c.code);
  EXPECT_TRUE(answer.value("error").toObject().value("message").isString());
  // isNull() is false for a missing field, so an answer that leaves the id out fails where null is
  // due.
  EXPECT_EQ(answer.value("id").isNull(), c.idNull);
  EXPECT_FALSE(answer.contains("result"));
  // Still connected, still answered.
  const int id = client.request("get_app_state");
  EXPECT_EQ(answerTo(rig, client, id).value("result").toString(), "Looping");
  EXPECT_FALSE(rig.view().tracking());  // no bad request started anything
}

// The id is lost only where no request object could be read: malformed_json lacks its closing
// brace, so its 41 comes back as null, while no_method is a readable object and keeps it. A
// request inside an array is not unpacked; the whole line gets one error.
INSTANTIATE_TEST_SUITE_P(
    Protocol, BadRequests,
    ::testing::Values(
        BadInput{"malformed_json", R"({"method":"get_app_state","id":41)", -32700, true},
        BadInput{"not_json", "hello", -32700, true},
        BadInput{"array", R"([{"method":"get_app_state","id":41}])", -32600, true},
        BadInput{"no_method", R"({"id":41})", -32600, false},
        BadInput{"method_not_a_string", R"({"method":7,"id":41})", -32600, false},
        BadInput{"params_a_number", R"({"method":"guide","params":5,"id":41})", -32600, false},
        BadInput{"unknown_method", R"({"method":"fly_to_mars","id":41})", -32601, false},
        BadInput{"exposure_a_string", R"({"method":"set_exposure","params":["long"],"id":41})",
                 -32602, false},
        BadInput{"exposure_missing", R"({"method":"set_exposure","id":41})", -32602, false},
        BadInput{"paused_a_number", R"({"method":"set_paused","params":[1],"id":41})", -32602,
                 false},
        BadInput{"guide_without_settle", R"({"method":"guide","params":{},"id":41})", -32602,
                 false},
        BadInput{"settle_without_timeout",
                 R"({"method":"guide","params":[{"pixels":1,"time":5}],"id":41})", -32602, false},
        BadInput{"settle_negative_pixels",
                 R"({"method":"guide","params":[{"pixels":-1,"time":5,"timeout":9}],"id":41})",
                 -32602, false},
        BadInput{"too_many_params", R"({"method":"get_app_state","params":[1],"id":41})", -32602,
                 false},
        BadInput{
            "dither_amount_text",
            R"({"method":"dither","params":["big",false,{"pixels":1,"time":5,"timeout":9}],"id":41})",
            -32602, false},
        BadInput{"lock_off_frame", R"({"method":"set_lock_position","params":[500,10],"id":41})",
                 -32602, false},
        BadInput{"star_image_too_small", R"({"method":"get_star_image","params":[5],"id":41})",
                 -32602, false},
        BadInput{"find_star_roi", R"({"method":"find_star","params":[[0,0,50,50]],"id":41})",
                 -32602, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The table's cases run under the suite name Protocol/BadRequests, so this plain TEST does not mix
// with their fixture.
TEST(BadRequests, NotificationGetsNoAnswerButIsDone) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  client.sendRaw(R"({"jsonrpc":"2.0","method":"set_paused","params":[true]})"
                 "\r\n");
  // This request follows on the same connection, and its answer shows that the notification took
  // effect. An answer to the notification should have come by then too, which the count of one
  // below rules out.
  const int id = client.request("get_paused");
  EXPECT_TRUE(answerTo(rig, client, id).value("result").toBool());
  EXPECT_EQ(client.answers.size(), 1u);
  EXPECT_TRUE(client.nullIdAnswers.empty());
}

TEST(BadRequests, LineOverSixtyFourKibGetsAnErrorThenTheConnectionCloses) {
  EventRig rig;
  ProtocolClient& client = rig.startWithClient();
  // Connected before the long line is sent, to show that only the sender loses its connection.
  ProtocolClient other(rig.port());
  QByteArray huge = R"({"method":"get_app_state","params":[")";
  // The filler alone is 71680 bytes, above the limit of 65536. The line is otherwise well-formed
  // JSON, so its length is what gets it refused.
  huge += QByteArray(70 * 1024, 'x');
  huge += R"("],"id":3})";
  client.sendRaw(huge + "\r\n");
  // The close and the report reach the test by different ways, so it waits for both rather than
  // count on their order.
  ASSERT_TRUE(
      pumpUntil({&client, &other}, [&] { return client.closed() && !rig.reported.empty(); }));
  ASSERT_EQ(client.nullIdAnswers.size(), 1u);
  EXPECT_EQ(client.nullIdAnswers[0].value("error").toObject().value("code").toInt(), -32600);
  // The id of 3 stands at the end of the long line and is not read back; the error carries null
  // instead.
  EXPECT_FALSE(client.answered(3));
  ASSERT_EQ(rig.reported.size(), 1u);
  EXPECT_NE(rig.reported[0].find("64 KiB"), std::string::npos);
  // The other client goes on.
  EXPECT_EQ(answerTo(rig, other, other.request("get_app_state")).value("result").toString(),
            "Looping");
}

}  // namespace
}  // namespace astreval::testing
