// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes the client sends, whole: what a server reads of each kind of request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "indi/indi_client.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedIndiServer;
using testing::waitUntil;

TEST(IndiClientTraffic, EachRequestAsTheServerReadsIt) {
  // Sent last and used as the end mark: the connection keeps the order of bytes, so once this has
  // arrived everything sent before it has too. It also checks the escaping of & and ' in a device
  // name.
  const std::string last = "<enableBLOB device='Cam &amp; &apos;Co&apos;'>Only</enableBLOB>\n";
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::string traffic;
  ScriptedIndiServer server([&](ScriptedIndiServer::Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(
        "<defSwitchVector device='Mount' name='CONNECTION' rule='OneOfMany'>"
        "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>On</defSwitch>"
        "</defSwitchVector>"
        "<defNumberVector device='Mount' name='GUIDE_RATE'><defNumber name='WE'>0.5</defNumber>"
        "<defNumber name='NS'>0.5</defNumber></defNumberVector>\n");
    if (peer.waitFor(last)) {
      // The text is copied under the lock before done is set, so the test, which waits for done
      // and then takes the same lock, reads it complete.
      std::lock_guard lock(mutex);
      traffic = peer.received();
      done = true;
    }
    peer.holdOpen();
  });
  IndiClient client("localhost", server.port());
  client.start();
  // GUIDE_RATE is the last property defined, so once the client knows it, CONNECTION is known as
  // well and the requests below have both to work on.
  ASSERT_TRUE(waitUntil([&] { return client.property("Mount", "GUIDE_RATE") != nullptr; }, 20s));
  client.connectDevice("Mount");
  // Only NS is given, but the whole vector goes out: WE is filled in with the 0.5 the server
  // defined.
  client.sendNumbers("Mount", "GUIDE_RATE", {{"NS", 0.125}});
  // Checks how numbers are written: a tiny one in exponent form, -1e-07, and a large one with all
  // its digits, 12345678.5.
  client.sendNumbers("Mount", "GUIDE_RATE", {{"WE", -1e-7}, {"NS", 12345678.5}});
  client.sendSwitch("Mount", "CONNECTION", "NOT_A_MEMBER");     // not sent
  client.sendNumbers("Mount", "CONNECTION", {{"CONNECT", 1}});  // a switch: not sent
  // The three requests cover the three modes: true is sent as Also, false as Never, and true with
  // the further true as Only.
  client.send(IndiBlobModeRequest{"CCD", "", true});
  client.send(IndiBlobModeRequest{"CCD", "CCD1", false});
  client.send(IndiBlobModeRequest{"Cam & 'Co'", "", true, true});
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 20s));
  std::lock_guard lock(mutex);
  // Comparing the whole text also proves the two refused requests sent nothing, since a stray byte
  // between the others would break the match.
  EXPECT_EQ(traffic,
            "<getProperties version='1.7'/>\n"
            "<newSwitchVector device='Mount' name='CONNECTION'>\n"
            "  <oneSwitch name='CONNECT'>On</oneSwitch>\n"
            "  <oneSwitch name='DISCONNECT'>Off</oneSwitch>\n"
            "</newSwitchVector>\n"
            "<newNumberVector device='Mount' name='GUIDE_RATE'>\n"
            "  <oneNumber name='WE'>0.5</oneNumber>\n"
            "  <oneNumber name='NS'>0.125</oneNumber>\n"
            "</newNumberVector>\n"
            "<newNumberVector device='Mount' name='GUIDE_RATE'>\n"
            "  <oneNumber name='WE'>-1e-07</oneNumber>\n"
            "  <oneNumber name='NS'>12345678.5</oneNumber>\n"
            "</newNumberVector>\n"
            "<enableBLOB device='CCD'>Also</enableBLOB>\n"
            "<enableBLOB device='CCD' name='CCD1'>Never</enableBLOB>\n" +
                last);
}

}  // namespace
}  // namespace astreval
