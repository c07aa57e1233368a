// SPDX-License-Identifier: GPL-3.0-or-later
// The mount's guide rate read from each form drivers give it in, read again when the
// driver fills it in later, and compared with the parameters' drift speeds at the
// declination the mount points at. Each against a scripted server playing that driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "guiding/guide_params.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"
#include "platform/error_report.h"
#include "state/program_state.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

std::string timedGuide(const std::string& name, const std::string& one, const std::string& two) {
  return "<defNumberVector device='Dev' name='" + name + "' state='Idle' perm='rw'>" +
         "<defNumber name='" + one + "' min='0' max='60000'>0</defNumber>" + "<defNumber name='" +
         two + "' min='0' max='60000'>0</defNumber></defNumberVector>\n";
}

const std::string kMount =
    "<defSwitchVector device='Dev' name='CONNECTION' state='Ok' rule='OneOfMany'>"
    "<defSwitch name='CONNECT'>On</defSwitch><defSwitch name='DISCONNECT'>Off</defSwitch>"
    "</defSwitchVector>\n" +
    timedGuide("TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "TIMED_GUIDE_E") +
    timedGuide("TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "TIMED_GUIDE_S");

std::string numbers(const std::string& tag, const std::string& name,
                    const std::vector<std::pair<std::string, double>>& values) {
  const bool def = tag == "def";
  std::string out = "<" + tag + "NumberVector device='Dev' name='" + name + "' state='Ok'" +
                    (def ? " perm='rw'>" : ">");
  for (const auto& [element, value] : values) {
    out += "<" + std::string(def ? "defNumber" : "oneNumber") + " name='" + element + "'" +
           (def ? " min='0' max='100'" : "") + ">" + std::to_string(value) + "</" +
           (def ? "defNumber" : "oneNumber") + ">";
  }
  return out + "</" + tag + "NumberVector>\n";
}

std::string coordinates(double dec) {
  return numbers("def", "EQUATORIAL_EOD_COORD", {{"RA", 6.0}, {"DEC", dec}});
}

int linesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::string allLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct RateForm {
  const char* name;
  std::string definitions;  // after the mount's connection and timed-guide properties
  std::string later;        // sent once the client has them all; may be empty
  double raSpeed;           // the parameters' drift speeds, arcsec/s
  double decSpeed;
  const char* said;  // a part of the one line said; empty: nothing is said
};

class GuideRateForms : public ::testing::TestWithParam<RateForm> {};

TEST_P(GuideRateForms, AreReadAndComparedAtTheMountsDeclination) {
  const RateForm& c = GetParam();
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kMount + c.definitions);
    if (!c.later.empty()) {
      peer.readSome(500);
      peer.send(c.later);
    }
    peer.holdOpen();
  });
  GuideParams params;
  params.raDriftSpeed = c.raSpeed;
  params.decDriftSpeed = c.decSpeed;
  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiMountOutput output(
      client, "Dev",
      [&params] {
        return std::optional<DriftSpeeds>(DriftSpeeds{params.raDriftSpeed, params.decDriftSpeed});
      },
      ErrorReport("astreval", [&lines](const std::string& line) { lines.push_back(line); }));
  client.start();
  ASSERT_TRUE(waitUntil([&] { return output.ready(); }, 10s)) << allLines(lines);
  // Past the check made a settling time after the connection, and the later update.
  runEventsFor(std::chrono::milliseconds(IndiMountOutput::kSettleMs + 1000));
  const int rateLines = linesWith(lines, "guide rate") + linesWith(lines, "guides at");
  if (std::string(c.said).empty()) {
    EXPECT_EQ(rateLines, 0) << allLines(lines);
  } else {
    EXPECT_EQ(rateLines, 1) << allLines(lines);
    EXPECT_EQ(linesWith(lines, c.said), 1) << allLines(lines);
  }
  EXPECT_EQ(linesWith(lines, "0.00x"), 0) << "a rate not yet filled in was compared";
}

const double kSidereal = IndiMountOutput::kSiderealArcsecPerSecond;

INSTANTIATE_TEST_SUITE_P(
    Drivers, GuideRateForms,
    ::testing::Values(
        RateForm{"TwoElements",
                 numbers("def", "GUIDE_RATE", {{"GUIDE_RATE_WE", 0.5}, {"GUIDE_RATE_NS", 0.5}}), "",
                 10.0, 10.0, "guides at RA 7.52 and Dec 7.52 arcsec/s (GUIDE_RATE 0.50x"},
        RateForm{"TwoProperties",
                 numbers("def", "RA_GUIDE_RATE", {{"RA_GUIDE_RATE", 0.5}}) +
                     numbers("def", "DE_GUIDE_RATE", {{"DE_GUIDE_RATE", 0.5}}),
                 "", 10.0, 10.0,
                 "guides at RA 7.52 and Dec 7.52 arcsec/s (RA_GUIDE_RATE and DE_GUIDE_RATE 0.50x"},
        RateForm{"OneNumber", numbers("def", "GUIDE_RATE", {{"GUIDE_RATE", 0.5}}), "", 10.0, 10.0,
                 "guides at RA 7.52 and Dec 7.52 arcsec/s (GUIDE_RATE 0.50x"},
        RateForm{"ASwitch",
                 "<defSwitchVector device='Dev' name='GUIDE_RATE' state='Ok' rule='OneOfMany'>"
                 "<defSwitch name='0.25x'>Off</defSwitch><defSwitch name='0.5x'>On</defSwitch>"
                 "<defSwitch name='1.0x'>Off</defSwitch></defSwitchVector>\n",
                 "", 10.0, 10.0, "(GUIDE_RATE switch 0.5x 0.50x"},
        RateForm{"Nothing", "", "", 10.0, 10.0, "gives no guide rate"},
        // A driver that defines its rate before it knows it, and fills it in a moment later.
        RateForm{"FilledInLater",
                 numbers("def", "GUIDE_RATE", {{"GUIDE_RATE_WE", 0.0}, {"GUIDE_RATE_NS", 0.0}}),
                 numbers("set", "GUIDE_RATE", {{"GUIDE_RATE_WE", 0.5}, {"GUIDE_RATE_NS", 0.5}}),
                 10.0, 10.0, "guides at RA 7.52 and Dec 7.52 arcsec/s"},
        // 1x sidereal at declination 60 moves the star half as fast in RA: right as set.
        RateForm{"RightAtDeclination60",
                 coordinates(60.0) +
                     numbers("def", "GUIDE_RATE", {{"GUIDE_RATE_WE", 1.0}, {"GUIDE_RATE_NS", 1.0}}),
                 "", kSidereal / 2, kSidereal, ""},
        RateForm{"WrongAtDeclination60",
                 coordinates(60.0) +
                     numbers("def", "GUIDE_RATE", {{"GUIDE_RATE_WE", 1.0}, {"GUIDE_RATE_NS", 1.0}}),
                 "", kSidereal, kSidereal,
                 "at declination 60.0 moves the star 7.52 arcsec/s in RA"}),
    [](const ::testing::TestParamInfo<RateForm>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
