// SPDX-License-Identifier: GPL-3.0-or-later
// What the mount and the camera say of a device that does not do what they need: a mount
// that refuses every pulse, a "camera" without exposures, properties of another type. Each
// against a scripted server that plays that device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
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

// CONNECT is already On in the definition, so a test starts with a connected device and needs no
// exchange to connect it.
const std::string kConnected =
    "<defSwitchVector device='Dev' name='CONNECTION' state='Ok' rule='OneOfMany'>"
    "<defSwitch name='CONNECT'>On</defSwitch><defSwitch name='DISCONNECT'>Off</defSwitch>"
    "</defSwitchVector>\n";

// Defines one guide axis as a number vector with an element for each of its two directions, both
// at 0 and limited to 60000.
std::string timedGuide(const std::string& name, const std::string& one, const std::string& two) {
  return "<defNumberVector device='Dev' name='" + name +
         "' state='Idle' perm='rw'>"
         "<defNumber name='" +
         one +
         "' min='0' max='60000'>0</defNumber>"
         "<defNumber name='" +
         two + "' min='0' max='60000'>0</defNumber></defNumberVector>\n";
}

// A complete mount: connected, with both guide axes. It is built from kConnected during static
// initialisation, so it must stay below it in this file.
const std::string kMount =
    kConnected + timedGuide("TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "TIMED_GUIDE_E") +
    timedGuide("TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "TIMED_GUIDE_S");

// Counts matching lines rather than matches, so a text that occurs twice in one line counts once.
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

// A mount output with its own client, collecting what it reports. The order of the members
// matters: the lambdas reach params and lines through this, and output holds on to client, so
// those come first and are destroyed last.
struct Mount {
  explicit Mount(int port)
      : client("localhost", port),
        output(
            client, "Dev",
            [this] {
              return std::optional<DriftSpeeds>(
                  DriftSpeeds{params.raDriftSpeed, params.decDriftSpeed});
            },
            ErrorReport("astreval", [this](const std::string& line) { lines.push_back(line); })) {
    // The speeds are set before the client starts; the lambda reads params at each call, so the
    // output sees these values and not the defaults.
    params.raDriftSpeed = 7.52;
    params.decDriftSpeed = 7.52;
    client.start();
  }
  // Only right ascension is given a correction, which matches the script below: it answers on
  // TELESCOPE_TIMED_GUIDE_WE alone.
  void pulse() {
    GuideCorrection c;
    c.ra.magnitude = 10;
    c.ra.direction = 1;
    output.send(c);
  }
  GuideParams params;
  ProgramState state;
  std::vector<std::string> lines;
  IndiClient client;
  IndiMountOutput output;
};

// A mount that refuses every pulse with Alert: said once, however many pulses, and once
// more when it takes them again.
TEST(IndiDeviceLines, AMountAnsweringEveryPulseWithAlert) {
  // Both are shared between the script and the test body: answered tells the test how far the
  // script has come, recover tells the script which state to answer with.
  std::atomic<int> answered{0};
  std::atomic<bool> recover{false};
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kMount);
    int answers = 0;
    while (!peer.stopping() && peer.readSome(50)) {
      // One answer for each pulse heard.
      int pulses = 0;
      // The received text is searched from its start each time, and answers remembers how many
      // pulses were dealt with. With three pulses in the text and answers at 2, one more reply is
      // sent.
      for (std::size_t at = peer.received().find("<newNumberVector"); at != std::string::npos;
           at = peer.received().find("<newNumberVector", at + 1)) {
        ++pulses;
      }
      for (; answers < pulses; ++answers) {
        const std::string state = recover ? "Ok" : "Alert";
        peer.send("<setNumberVector device='Dev' name='TELESCOPE_TIMED_GUIDE_WE' state='" + state +
                  "'><oneNumber name='TIMED_GUIDE_W'>0</oneNumber></setNumberVector>\n");
        // Counted after the send, so a waiting test knows the reply has left, though the client
        // may not have read it yet.
        ++answered;
      }
    }
  });
  Mount mount(server.port());
  ASSERT_TRUE(waitUntil([&] { return mount.output.ready(); }, 20s)) << allLines(mount.lines);
  for (int i = 0; i < 6; ++i) {
    // Read before the pulse goes out; read afterwards, it could already include the reply, and the
    // wait would then run to its timeout.
    const int before = answered;
    mount.pulse();
    ASSERT_TRUE(waitUntil([&] { return answered > before; }, 20s));
  }
  // Lets the client handle the last reply, and any repeated line appear, before counting.
  runEventsFor(200ms);
  EXPECT_EQ(
      linesWith(mount.lines, "answers the guide pulses on TELESCOPE_TIMED_GUIDE_WE with Alert"), 1)
      << allLines(mount.lines);
  EXPECT_EQ(linesWith(mount.lines, "takes the guide pulses again"), 0);
  // The six earlier pulses have all been answered by now, so the change affects only the replies
  // to the next three.
  recover = true;
  for (int i = 0; i < 3; ++i) {
    const int before = answered;
    mount.pulse();
    ASSERT_TRUE(waitUntil([&] { return answered > before; }, 20s));
  }
  ASSERT_TRUE(
      waitUntil([&] { return linesWith(mount.lines, "takes the guide pulses again") > 0; }, 20s))
      << allLines(mount.lines);
  runEventsFor(200ms);
  EXPECT_EQ(linesWith(mount.lines, "takes the guide pulses again"), 1) << allLines(mount.lines);
  // The count covers the whole run: recovering must not report the refusal a second time.
  EXPECT_EQ(linesWith(mount.lines, "with Alert"), 1) << allLines(mount.lines);
}

// The camera's counterpart of Mount, with the same rule of order: clock, lines and client are
// declared before the source that uses them.
struct Camera {
  explicit Camera(int port)
      : client("localhost", port),
        source(client, "Dev", clock, ErrorReport("astreval", [this](const std::string& line) {
                 lines.push_back(line);
               })) {
    client.start();
  }
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client;
  IndiCameraSource source;
};

// --indi-camera naming a device that is connected but takes no exposures (a mount).
TEST(IndiDeviceLines, ACameraDeviceWithoutExposures) {
  // The device is connected and complete as a mount, so the absence of CCD_EXPOSURE is the only
  // thing the camera can object to.
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kMount);
    peer.holdOpen();
  });
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil(
      [&] { return linesWith(camera.lines, "has no CCD_EXPOSURE: it takes no exposures") > 0; },
      20s))
      << allLines(camera.lines);
  runEventsFor(200ms);
  EXPECT_EQ(linesWith(camera.lines, "has no CCD_EXPOSURE"), 1) << allLines(camera.lines);
  EXPECT_FALSE(camera.source.ready());
}

// The line is matched as a part of what is reported, so it can leave out the beginning that names
// the device.
struct WrongType {
  const char* name;
  bool camera;              // read by the camera, else by the mount
  std::string definitions;  // of the device "Dev"
  std::string line;
};

class IndiWrongType : public ::testing::TestWithParam<WrongType> {};

// A property the program reads, defined with another type: said once, not used.
TEST_P(IndiWrongType, IsSaidOnceAndNotUsed) {
  const WrongType& c = GetParam();
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(c.definitions + c.definitions);  // defined twice: still one line
    // A marker from another device, sent last. The stream is read in order, so once the client
    // knows this property it has also read both copies of the definitions.
    peer.send(
        "<defTextVector device='Last' name='DONE'><defText name='T'>y</defText></defTextVector>");
    peer.holdOpen();
  });
  std::vector<std::string> lines;
  bool ready = true;
  // Points into whichever of the two is built, so the wait for the marker is the same for both.
  IndiClient* client = nullptr;
  std::unique_ptr<Camera> camera;
  std::unique_ptr<Mount> mount;
  if (c.camera) {
    camera = std::make_unique<Camera>(server.port());
    client = &camera->client;
  } else {
    mount = std::make_unique<Mount>(server.port());
    client = &mount->client;
  }
  ASSERT_TRUE(waitUntil([&] { return client->property("Last", "DONE") != nullptr; }, 20s));
  // The marker shows that the definitions were read; this gives a second, unwanted line the time
  // to appear.
  runEventsFor(200ms);
  lines = c.camera ? camera->lines : mount->lines;
  ready = c.camera ? camera->source.ready() : mount->output.ready();
  EXPECT_EQ(linesWith(lines, c.line), 1) << allLines(lines);
  EXPECT_FALSE(ready);
}

// Each case has one property of the wrong type. ConnectionAsANumber leaves out kConnected, which
// would define CONNECTION properly, and TimedGuideAsASwitch keeps the north-south axis correct, so
// one bad axis is enough to keep the mount from being ready.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndiWrongType,
    ::testing::Values(
        WrongType{"ExposureAsAText", true,
                  kConnected + "<defTextVector device='Dev' name='CCD_EXPOSURE'><defText "
                               "name='CCD_EXPOSURE_VALUE'>1</defText></defTextVector>\n",
                  "defines CCD_EXPOSURE as a text property, not a number one: it is not used, and "
                  "no frames come from it"},
        WrongType{"ConnectionAsANumber", true,
                  "<defNumberVector device='Dev' name='CONNECTION'><defNumber "
                  "name='CONNECT'>1</defNumber></defNumberVector>\n",
                  "defines CONNECTION as a number property, not a switch one"},
        WrongType{"TimedGuideAsASwitch", false,
                  kConnected +
                      "<defSwitchVector device='Dev' name='TELESCOPE_TIMED_GUIDE_WE'><defSwitch "
                      "name='TIMED_GUIDE_W'>On</defSwitch></defSwitchVector>\n" +
                      timedGuide("TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "TIMED_GUIDE_S"),
                  "defines TELESCOPE_TIMED_GUIDE_WE as a switch property, not a number one"}),
    [](const ::testing::TestParamInfo<WrongType>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
