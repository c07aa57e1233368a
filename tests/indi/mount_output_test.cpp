// SPDX-License-Identifier: GPL-3.0-or-later
// The INDI mount output against a real indiserver and its telescope simulator: pulses move
// the telescope by duration x guide rate in the documented direction; the faults are said
// on standard error and never stop the program.
#include "indi/indi_mount_output.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_client.h"
#include "platform/error_report.h"
#include "state/program_state.h"
#include "tests/support/indi_server.h"
#include "tests/support/indi_telescope.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::IndiServer;
using testing::kTelescope;
using testing::runEventsFor;
using testing::SkyPosition;
using testing::telescopePosition;
using testing::waitUntil;

bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string allLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The program's side: the parameters, the client and the output, its lines kept.
struct Guider {
  Guider(int port, const std::string& device, double driftSpeed)
      : client("localhost", port),
        output(
            client, device,
            [this] {
              return std::optional<DriftSpeeds>(
                  DriftSpeeds{params.raDriftSpeed, params.decDriftSpeed});
            },
            ErrorReport("astreval", [this](const std::string& line) { lines.push_back(line); })) {
    params.raDriftSpeed = driftSpeed;
    params.decDriftSpeed = driftSpeed;
  }
  GuideCorrection correction(int dX, int dY, bool invertRa = false, bool invertDec = false) const {
    return computeCorrection(static_cast<std::int16_t>(dX), static_cast<std::int16_t>(dY), params,
                             invertRa, invertDec);
  }

  GuideParams params;
  ProgramState state;
  std::vector<std::string> lines;
  IndiClient client;
  IndiMountOutput output;
};

// Counts the pulses the driver took: it turns the timed-guide property busy for each.
struct PulsesSeen {
  explicit PulsesSeen(IndiClient& client) {
    QObject::connect(&client, &IndiClient::propertyUpdated, [this](const IndiProperty& p) {
      if (p.device != kTelescope || p.state != IndiProperty::State::Busy) return;
      if (p.name == IndiMountOutput::kRaProperty) ++ra;
      if (p.name == IndiMountOutput::kDecProperty) ++dec;
    });
  }
  int ra = 0;
  int dec = 0;
};

// --- Motion: one pulse of known length on one axis --------------------------------------

enum class Axis { Ra, Dec };
struct MotionCase {
  const char* name;
  int dX, dY;  // pixels; 20 px is magnitude 51 at 15.041 arcsec/s: 810 ms
  bool invertRa, invertDec;
  Axis axis;
  int toward;  // +1 West or North, -1 East or South
};

class PulseMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(PulseMotion, MovesTheTelescopeByDurationTimesGuideRate) {
  const MotionCase& c = GetParam();
  IndiServer server{{"indi_simulator_telescope"}};
  // Guide rate 1x sidereal on the mount, and the same drift speeds in the parameters.
  Guider guider(server.port(), kTelescope, IndiMountOutput::kSiderealArcsecPerSecond);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s))
      << allLines(guider.lines) << server.log();
  ASSERT_TRUE(testing::prepareTelescope(guider.client, 1.0)) << server.log();
  runEventsFor(500ms);
  SkyPosition before;
  ASSERT_TRUE(telescopePosition(guider.client, before));

  const GuideCorrection correction = guider.correction(c.dX, c.dY, c.invertRa, c.invertDec);
  const AxisCorrection& axis = c.axis == Axis::Ra ? correction.ra : correction.dec;
  ASSERT_EQ(axis.magnitude, 51);
  // The motion lasts as long as the pulse.
  EXPECT_EQ(guider.output.send(correction), std::chrono::milliseconds(810));
  EXPECT_EQ(guider.output.pulsesSent(), 1u);  // the other axis is on the reference
  // The pulse, then a few of the driver's 250 ms updates.
  runEventsFor(std::chrono::milliseconds(IndiMountOutput::pulseMs(axis.magnitude)) + 1500ms);
  SkyPosition after;
  ASSERT_TRUE(telescopePosition(guider.client, after));

  const double expected =
      IndiMountOutput::pulseMs(axis.magnitude) / 1000.0 * IndiMountOutput::kSiderealArcsecPerSecond;
  // West lowers the right ascension; north raises the declination. Arcsec of axis motion.
  const double moved =
      c.axis == Axis::Ra ? -(after.ra - before.ra) * 54000.0 : (after.dec - before.dec) * 3600.0;
  EXPECT_NEAR(moved, c.toward * expected, 0.2 * expected)
      << "RA " << before.ra << " -> " << after.ra << " h, Dec " << before.dec << " -> " << after.dec
      << " deg";
}

INSTANTIATE_TEST_SUITE_P(
    Pulses, PulseMotion,
    ::testing::Values(MotionCase{"StarLeftWest", 20, 0, false, false, Axis::Ra, +1},
                      MotionCase{"StarRightEast", -20, 0, false, false, Axis::Ra, -1},
                      MotionCase{"StarLeftInvertedEast", 20, 0, true, false, Axis::Ra, -1},
                      MotionCase{"StarRightInvertedWest", -20, 0, true, false, Axis::Ra, +1},
                      MotionCase{"StarAboveNorth", 0, 20, false, false, Axis::Dec, +1},
                      MotionCase{"StarBelowSouth", 0, -20, false, false, Axis::Dec, -1},
                      MotionCase{"StarAboveInvertedSouth", 0, 20, false, true, Axis::Dec, -1},
                      MotionCase{"StarBelowInvertedNorth", 0, -20, false, true, Axis::Dec, +1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the output does on its own ---------------------------------------------------

// What send says of the motion: the longer of the two pulses; nothing when no pulse went,
// on the reference or to a mount that is not there.
TEST(IndiMountOutput, SendSaysHowLongTheLongestPulseLasts) {
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, IndiMountOutput::kSiderealArcsecPerSecond);
  // Not started: no server known, nothing is sent and nothing moves.
  EXPECT_EQ(guider.output.send(guider.correction(20, 0)), std::chrono::milliseconds(0));
  EXPECT_EQ(guider.output.framesSkipped(), 1u);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s))
      << allLines(guider.lines) << server.log();
  const GuideCorrection both = guider.correction(5, -10);
  ASSERT_GT(both.dec.magnitude, both.ra.magnitude);
  ASSERT_GT(both.ra.magnitude, 0);
  EXPECT_EQ(guider.output.send(both),
            std::chrono::milliseconds(IndiMountOutput::pulseMs(both.dec.magnitude)));
  const GuideCorrection raLonger = guider.correction(-10, 5);
  EXPECT_EQ(guider.output.send(raLonger),
            std::chrono::milliseconds(IndiMountOutput::pulseMs(raLonger.ra.magnitude)));
  EXPECT_EQ(guider.output.pulsesSent(), 4u);
  EXPECT_EQ(guider.output.send(guider.correction(0, 0)), std::chrono::milliseconds(0));
  EXPECT_EQ(guider.output.pulsesSent(), 4u);
}

TEST(IndiMountOutput, ConnectsAnUnconnectedDeviceAndSaysSo) {
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, 7.52);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.client.hasDevice(kTelescope); }, 10s));
  EXPECT_FALSE(guider.output.ready());
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 10s)) << allLines(guider.lines);
  EXPECT_TRUE(guider.client.deviceConnected(kTelescope));
  EXPECT_TRUE(
      anyLineHas(guider.lines, "connecting the INDI device \"Telescope Simulator\" on localhost:" +
                                   std::to_string(server.port())))
      << allLines(guider.lines);
}

TEST(IndiMountOutput, MagnitudeZeroSendsNothing) {
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, 7.52);
  PulsesSeen seen(guider.client);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s)) << allLines(guider.lines);
  guider.output.send(guider.correction(0, 0));
  runEventsFor(1000ms);
  EXPECT_EQ(guider.output.pulsesSent(), 0u);
  EXPECT_EQ(seen.ra + seen.dec, 0);
  guider.output.send(guider.correction(0, 3));  // and only the axis with an offset
  ASSERT_TRUE(waitUntil([&] { return seen.dec == 1; }, 5s));
  runEventsFor(500ms);
  EXPECT_EQ(seen.ra, 0);
  EXPECT_EQ(guider.output.pulsesSent(), 1u);
}

struct RateCase {
  const char* name;
  double driftSpeed;  // arcsec/s in the parameters; the simulator guides at 0.5x: 7.52
  bool said;
};

class GuideRateCheck : public ::testing::TestWithParam<RateCase> {};

TEST_P(GuideRateCheck, SaysOnceWhenTheDriftSpeedsAreMoreThanTenPercentOff) {
  const RateCase& c = GetParam();
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, c.driftSpeed);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.client.property(kTelescope, "GUIDE_RATE"); }, 15s));
  runEventsFor(300ms);
  // A second, different rate from the driver is read again, and said when it is off.
  guider.client.sendNumbers(kTelescope, "GUIDE_RATE",
                            {{"GUIDE_RATE_WE", 0.3}, {"GUIDE_RATE_NS", 0.3}});
  ASSERT_TRUE(waitUntil(
      [&] {
        return guider.client.property(kTelescope, "GUIDE_RATE")->element("GUIDE_RATE_WE")->number <
               0.4;
      },
      5s));
  int said = 0;
  for (const std::string& l : guider.lines) said += l.find("GUIDE_RATE") != std::string::npos;
  if (c.said) {
    ASSERT_EQ(said, 2) << allLines(guider.lines);
    EXPECT_TRUE(anyLineHas(guider.lines, "RA 4.51 and Dec 4.51 arcsec/s"))
        << allLines(guider.lines);
    // Both figures: the mount's (0.5 x 15.041) and the parameters'.
    EXPECT_TRUE(anyLineHas(guider.lines, "RA 7.52 and Dec 7.52 arcsec/s"))
        << allLines(guider.lines);
    EXPECT_TRUE(anyLineHas(guider.lines, "0.50x"));
    char dialog[64];
    std::snprintf(dialog, sizeof dialog, "drift speeds are RA %.2f and Dec %.2f", c.driftSpeed,
                  c.driftSpeed);
    EXPECT_TRUE(anyLineHas(guider.lines, dialog)) << allLines(guider.lines);
  } else {
    // Within 10 % at first; 0.3x later is more than 10 % off, and said then.
    EXPECT_EQ(said, 1) << allLines(guider.lines);
    EXPECT_TRUE(anyLineHas(guider.lines, "RA 4.51 and Dec 4.51 arcsec/s"))
        << allLines(guider.lines);
  }
  EXPECT_EQ(guider.params.raDriftSpeed, c.driftSpeed);  // the parameters are the user's
}

INSTANTIATE_TEST_SUITE_P(Speeds, GuideRateCheck,
                         ::testing::Values(RateCase{"DialogDefaultTooFast", 10.0, true},
                                           RateCase{"FarTooSlow", 3.0, true},
                                           RateCase{"WithinTenPercent", 8.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Faults ------------------------------------------------------------------------------

TEST(IndiMountFaults, ServerNotRunningAtStartIsSaidAndRetriedWithoutFreezing) {
  const int port = testing::freeLocalPort();
  Guider guider(port, kTelescope, 7.52);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return !guider.lines.empty(); }, 10s));
  const std::string& line = guider.lines.front();
  EXPECT_NE(line.find("localhost:" + std::to_string(port)), std::string::npos) << line;
  EXPECT_NE(line.find("indiserver -p " + std::to_string(port) + " indi_"), std::string::npos)
      << line;
  EXPECT_NE(line.find("every 5 s"), std::string::npos) << line;
  guider.output.send(guider.correction(10, 10));  // guides nothing, no harm
  EXPECT_EQ(guider.output.pulsesSent(), 0u);
  EXPECT_EQ(guider.output.framesSkipped(), 1u);

  // The server comes up: within one retry period the device is connected and guided.
  runEventsFor(1000ms);
  IndiServer server({"indi_simulator_telescope"}, port);
  PulsesSeen seen(guider.client);
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s)) << allLines(guider.lines);
  EXPECT_GT(ticks, 40);  // the window's thread ran all along
  int said = 0;          // once, not at every retry
  for (const std::string& l : guider.lines) said += l.find("no INDI server") != std::string::npos;
  EXPECT_EQ(said, 1) << allLines(guider.lines);
  guider.output.send(guider.correction(10, 0));
  EXPECT_TRUE(waitUntil([&] { return seen.ra == 1; }, 5s));
}

TEST(IndiMountFaults, ServerKilledWhileGuidingIsSaidAndPulsesResumeWhenItIsBack) {
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, 7.52);
  PulsesSeen seen(guider.client);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s)) << allLines(guider.lines);
  guider.output.send(guider.correction(10, 10));
  ASSERT_TRUE(waitUntil([&] { return seen.ra == 1 && seen.dec == 1; }, 5s));

  server.kill();
  const std::string where = "localhost:" + std::to_string(server.port());
  ASSERT_TRUE(
      waitUntil([&] { return anyLineHas(guider.lines, "lost the INDI server at " + where); }, 10s))
      << allLines(guider.lines);
  EXPECT_FALSE(guider.output.ready());
  for (int frame = 0; frame < 3; ++frame) {
    guider.output.send(guider.correction(10, 10));  // frames go on: nothing is sent
    runEventsFor(300ms);
  }
  EXPECT_EQ(guider.output.pulsesSent(), 2u);

  server.start();  // a fresh driver: at the pole, unconnected
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 20s))
      << allLines(guider.lines) << server.log();
  EXPECT_TRUE(anyLineHas(guider.lines, "the INDI server at " + where + " is back"))
      << allLines(guider.lines);
  guider.output.send(guider.correction(10, 10));
  EXPECT_TRUE(waitUntil([&] { return seen.ra == 2 && seen.dec == 2; }, 5s));
  EXPECT_EQ(guider.output.pulsesSent(), 4u);
}

TEST(IndiMountFaults, WrongDeviceNameListsTheServersDevices) {
  IndiServer server{{"indi_simulator_telescope", "indi_simulator_focus"}};
  Guider guider(server.port(), "Telescope Simulater", 7.52);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return anyLineHas(guider.lines, "has no device"); }, 15s))
      << allLines(guider.lines);
  // Both of the server's devices, in the order the server gave them.
  EXPECT_TRUE(anyLineHas(guider.lines, "has no device \"Telescope Simulater\"; it has \""))
      << allLines(guider.lines);
  EXPECT_TRUE(anyLineHas(guider.lines, "\"Telescope Simulator\"")) << allLines(guider.lines);
  EXPECT_TRUE(anyLineHas(guider.lines, "\"Focuser Simulator\"")) << allLines(guider.lines);
  guider.output.send(guider.correction(10, 10));
  EXPECT_EQ(guider.output.pulsesSent(), 0u);
  EXPECT_FALSE(guider.client.deviceConnected(kTelescope));  // no other device is touched
}

TEST(IndiMountFaults, DeviceWithoutTimedGuidePulsesIsSaidAndSentNothing) {
  IndiServer server{{"indi_simulator_focus"}};
  Guider guider(server.port(), "Focuser Simulator", 7.52);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return anyLineHas(guider.lines, "timed guide"); }, 15s))
      << allLines(guider.lines);
  EXPECT_TRUE(guider.client.deviceConnected("Focuser Simulator"));
  EXPECT_TRUE(anyLineHas(guider.lines,
                         "\"Focuser Simulator\" has no TELESCOPE_TIMED_GUIDE_WE and "
                         "TELESCOPE_TIMED_GUIDE_NS"))
      << allLines(guider.lines);
  guider.output.send(guider.correction(10, 10));
  EXPECT_EQ(guider.output.pulsesSent(), 0u);
  EXPECT_EQ(guider.output.framesSkipped(), 1u);
}

int linesHaving(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// A mount driver without its mount (the LX200 driver finds nothing on its port): the
// failed connection is said once, with the driver's own word, and nothing is sent.
TEST(IndiMountFaults, AConnectionThatFailsIsSaidOnceAndNothingIsSent) {
  IndiServer server{{"indi_lx200generic"}};
  const std::string device = "Standard LX200";
  Guider guider(server.port(), device, 10.0);
  guider.client.start();
  ASSERT_TRUE(waitUntil(
      [&] { return linesHaving(guider.lines, "its driver could not connect it") > 0; }, 30s))
      << allLines(guider.lines) << server.log();
  runEventsFor(1s);
  EXPECT_EQ(linesHaving(guider.lines, "is not connected"), 1) << allLines(guider.lines);
  EXPECT_FALSE(guider.output.ready());
  guider.output.send(guider.correction(5, 5));
  EXPECT_EQ(guider.output.pulsesSent(), 0u);
  EXPECT_EQ(guider.output.framesSkipped(), 1u);
}

// Disconnected by another client: said once, not connected again behind the user's back,
// nothing sent; connected again by them: said once, and the pulses go.
TEST(IndiMountFaults, AUsersDisconnectIsSaidOnceEachWay) {
  IndiServer server{{"indi_simulator_telescope"}};
  Guider guider(server.port(), kTelescope, 7.52);
  PulsesSeen seen(guider.client);
  guider.client.start();
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s)) << allLines(guider.lines);
  guider.client.sendSwitch(kTelescope, "CONNECTION", "DISCONNECT");
  ASSERT_TRUE(waitUntil([&] { return !guider.output.ready(); }, 10s));
  runEventsFor(1s);
  EXPECT_FALSE(guider.output.ready()) << "connected again behind the user's back";
  EXPECT_EQ(linesHaving(guider.lines, "is not connected: it was disconnected"), 1)
      << allLines(guider.lines);
  guider.output.send(guider.correction(8, 0));
  EXPECT_EQ(guider.output.pulsesSent(), 0u);

  guider.client.sendSwitch(kTelescope, "CONNECTION", "CONNECT");
  ASSERT_TRUE(waitUntil([&] { return guider.output.ready(); }, 15s)) << allLines(guider.lines);
  runEventsFor(500ms);
  EXPECT_EQ(linesHaving(guider.lines, "is connected again"), 1) << allLines(guider.lines);
  EXPECT_EQ(linesHaving(guider.lines, "is not connected"), 1) << allLines(guider.lines);
  guider.output.send(guider.correction(8, 0));
  EXPECT_GT(guider.output.pulsesSent(), 0u);
  EXPECT_TRUE(waitUntil([&] { return seen.ra > 0; }, 5s)) << "the driver took no pulse";
}

}  // namespace
}  // namespace astreval
