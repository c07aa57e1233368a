// SPDX-License-Identifier: GPL-3.0-or-later
// The program itself, as a user starts it, against a scripted server that resets the
// connection in the middle of the program's requests and then, connected again, reads
// nothing: the program survives, says both, and ends on SIGTERM with campar.dat written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_indi_server.h"

namespace astreval::testing {
namespace {

using namespace std::chrono_literals;

// A retry comes every 5 s; a loaded machine gets some slack.
constexpr auto kBound = 30s;

const std::string kMountUnconnected =
    "<defSwitchVector device='Mount' name='CONNECTION' state='Idle' rule='OneOfMany'>"
    "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>On</defSwitch>"
    "</defSwitchVector>\n";

TEST(IndiHostileProgram, SurvivesAResetAndADeafServerAndEndsOnSigterm) {
  ScratchDir folder;
  ScriptedIndiServer server([&](ScriptedIndiServer::Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kMountUnconnected);
    if (server.connections() == 1) {
      // The program asks to connect the mount: the server goes, with a reset.
      if (peer.waitFor("<newSwitchVector")) peer.reset();
      return;
    }
    peer.holdDeaf();
  });
  const std::string where = "localhost:" + std::to_string(server.port());
  ChildProcess program(astrevalProgram(),
                       {"--simulate", "--indi-server=" + where, "--indi-mount=Mount"},
                       folder.path(), {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(program.waitForError("connecting the INDI device \"Mount\" on " + where, kBound))
      << program.errorText();
  ASSERT_TRUE(program.waitForError("lost the INDI server at " + where, kBound))
      << program.errorText();
  ASSERT_TRUE(program.waitForError("the INDI server at " + where + " is back", kBound))
      << program.errorText();
  ASSERT_TRUE(program.running()) << program.errorText();
  EXPECT_EQ(server.connections(), 2);

  program.signal(SIGTERM);
  const auto status = program.waitFor(kBound);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "campar.dat"), 38u) << program.errorText();
}

}  // namespace
}  // namespace astreval::testing
