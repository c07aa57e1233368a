// SPDX-License-Identifier: GPL-3.0-or-later
// The life of a device on the server, the same for the camera and the mount: a
// connection its driver refuses, and a driver that goes and comes back, each said once
// each way, in the owner's own words. Against a scripted server that plays the driver.
#include "indi/indi_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guiding/mount_output.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

// Builds the CONNECTION vector of "Dev" either as a definition, with its rule, or as an update to
// one already defined; a script must send the definition first. CONNECT and DISCONNECT are written
// as opposites, so exactly one is On, as OneOfMany asks. For example, ("Alert", false, false)
// gives a setSwitchVector in state Alert with CONNECT Off and DISCONNECT On: a connection refused.
std::string connection(const char* state, bool on, bool define) {
  const std::string tag = define ? "def" : "one";
  const std::string vector = define ? "defSwitchVector" : "setSwitchVector";
  return "<" + vector + " device='Dev' name='CONNECTION' state='" + state + "'" +
         (define ? " rule='OneOfMany'" : "") + "><" + tag + "Switch name='CONNECT'>" +
         (on ? "On" : "Off") + "</" + tag + "Switch><" + tag + "Switch name='DISCONNECT'>" +
         (on ? "Off" : "On") + "</" + tag + "Switch></" + vector + ">\n";
}

// Counts the lines that contain the text, not its occurrences, so a fragment or a whole expected
// line can be given.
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

// RefusedThenConnected starts with the device off and refuses the first request; DriverGoneAndBack
// starts with it connected and then deletes it.
enum class Script { RefusedThenConnected, DriverGoneAndBack };
enum class Owner { Camera, Mount };

struct LifeCase {
  const char* name;
  Owner owner;
  Script script;
  std::string down;  // the line that says it went down (or never came up)
  std::string up;    // the line that says it is connected (again)
};

class DeviceLife : public ::testing::TestWithParam<LifeCase> {};

TEST_P(DeviceLife, IsSaidOnceEachWayInTheOwnersWords) {
  const LifeCase& c = GetParam();
  // Atomic because the server's script polls it while the test body sets it.
  std::atomic<bool> goOn{false};  // the test saw the device go down
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    if (c.script == Script::RefusedThenConnected) {
      // The device is defined off, so the client has to ask for the connection. The driver's
      // message goes out before the Alert, because the expected line quotes it as the reason for
      // the refusal.
      peer.send(connection("Idle", false, true));
      if (!peer.waitFor("<newSwitchVector")) return;
      peer.send("<message device='Dev' message='no device answers on /dev/ttyUSB0'/>\n");
      peer.send(connection("Alert", false, false));
    } else {
      // A delProperty without a name removes the whole device, which is how a client learns that
      // its driver is gone.
      peer.send(connection("Ok", true, true));
      peer.send("<delProperty device='Dev'/>\n");
    }
    // Holds the device down until the test has checked that state; otherwise the "On" below could
    // arrive before deviceConnected() is read as false. The work is all in the condition:
    // readSome() keeps the socket read between looks at the flag.
    while (!goOn && !peer.stopping() && peer.readSome(20)) {
    }
    if (c.script == Script::DriverGoneAndBack) {
      // indiserver starts the driver again: it defines its CONNECTION off.
      peer.send(connection("Idle", false, true));
      if (!peer.waitFor("<newSwitchVector")) return;
    }
    peer.send(connection("Ok", true, false));
    peer.holdOpen();
  });

  // Declared before the client and the owners, so it is destroyed after them: the report writes
  // into it by reference.
  std::vector<std::string> lines;
  const ErrorReport report("astreval", [&lines](const std::string& l) { lines.push_back(l); });
  IndiClient client("localhost", server.port());
  SystemTickClock clock;
  std::unique_ptr<IndiCameraSource> camera;
  std::unique_ptr<IndiMountOutput> mount;
  // The owner is built before client.start(), so it is in place when the first definitions arrive.
  // The mount gets no drift speeds, as no pulse is sent here.
  if (c.owner == Owner::Camera) {
    camera = std::make_unique<IndiCameraSource>(client, "Dev", clock, report);
    camera->start();
  } else {
    mount = std::make_unique<IndiMountOutput>(
        client, "Dev", [] { return std::optional<DriftSpeeds>(); }, report);
  }
  client.start();

  ASSERT_TRUE(waitUntil([&] { return linesWith(lines, c.down) > 0; }, 20s)) << allLines(lines);
  EXPECT_FALSE(client.deviceConnected("Dev"));
  goOn = true;
  ASSERT_TRUE(waitUntil([&] { return linesWith(lines, c.up) > 0; }, 20s)) << allLines(lines);
  EXPECT_TRUE(client.deviceConnected("Dev"));
  // Leaves time for a repeated line to turn up before the exact counts below.
  runEventsFor(300ms);

  EXPECT_EQ(linesWith(lines, c.down), 1) << allLines(lines);
  EXPECT_EQ(linesWith(lines, c.up), 1) << allLines(lines);
  // One going down, one coming back: a driver gone and started again is not two downs.
  EXPECT_EQ(linesWith(lines, "its driver restarted"), 0) << allLines(lines);
  // Each script defines CONNECTION off just once, at the start or after the driver's return, so
  // one request is due in either case.
  EXPECT_EQ(linesWith(lines, "connecting the INDI device \"Dev\""), 1) << allLines(lines);
  for (const std::string& l : lines) EXPECT_EQ(l.rfind("astreval: ", 0), 0u) << l;
  if (camera) {
    EXPECT_FALSE(camera->lost());
    EXPECT_FALSE(camera->away());
  }
}

// The mount says "connected again" in both scripts, while the camera tells a first connection
// ("exposures begin") from a return ("is back").
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLife,
    ::testing::Values(
        LifeCase{"CameraRefused", Owner::Camera, Script::RefusedThenConnected,
                 "astreval: the INDI camera \"Dev\" is not connected: its driver could not "
                 "connect it (it says: no device answers on /dev/ttyUSB0); no frames until it is "
                 "connected",
                 "astreval: the INDI camera \"Dev\" is connected; exposures begin"},
        LifeCase{"MountRefused", Owner::Mount, Script::RefusedThenConnected,
                 "astreval: the INDI mount \"Dev\" is not connected: its driver could not "
                 "connect it (it says: no device answers on /dev/ttyUSB0); no guide pulses",
                 "astreval: the INDI mount \"Dev\" is connected again; guide pulses go to it"},
        LifeCase{"CameraDriverGoneAndBack", Owner::Camera, Script::DriverGoneAndBack,
                 "astreval: the INDI camera \"Dev\" is away: its driver went away",
                 "astreval: the INDI camera \"Dev\" is back: it is connected again"},
        LifeCase{"MountDriverGoneAndBack", Owner::Mount, Script::DriverGoneAndBack,
                 "astreval: the INDI mount \"Dev\" is not connected: its driver went away",
                 "astreval: the INDI mount \"Dev\" is connected again; guide pulses go to it"}),
    [](const ::testing::TestParamInfo<LifeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
