// SPDX-License-Identifier: GPL-3.0-or-later
// The program itself with --indi-mount, as a user starts it: what it says on standard
// error while the INDI server is missing, comes, goes and comes back, and that it keeps
// running and closes as always.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/indi_server.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

using namespace std::chrono_literals;

// A retry comes every 5 s; a loaded machine gets some slack.
constexpr auto kBound = 20s;

TEST(IndiProgram, SaysWhatTheServerDoesAndKeepsRunning) {
  ScratchDir folder;
  const int port = freeLocalPort();
  const std::string where = "localhost:" + std::to_string(port);
  ChildProcess program(astrevalProgram(),
                       {"--simulate", "--indi-server=" + where, "--indi-mount=Telescope Simulator"},
                       folder.path(), {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(program.waitForError("no INDI server answers at " + where, kBound))
      << program.errorText();
  EXPECT_TRUE(program.waitForError("indiserver -p " + std::to_string(port) + " indi_", 1s));

  IndiServer server({"indi_simulator_telescope"}, port);
  ASSERT_TRUE(program.waitForError("connecting the INDI device \"Telescope Simulator\" on " + where,
                                   kBound))
      << program.errorText();
  // The simulator guides at 0.5x sidereal; campar.dat's defaults say 10 arcsec/s.
  EXPECT_TRUE(program.waitForError("guides at RA 7.52 and Dec 7.52 arcsec/s", kBound))
      << program.errorText();

  server.kill();
  ASSERT_TRUE(program.waitForError("lost the INDI server at " + where, kBound))
      << program.errorText();
  server.start();
  ASSERT_TRUE(program.waitForError("the INDI server at " + where + " is back", kBound))
      << program.errorText();
  ASSERT_TRUE(program.running()) << program.errorText();

  program.signal(SIGTERM);
  const auto status = program.waitFor(30s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << program.errorText();
}

// Started unattended (a script, a remote session) with every COM port on a device that
// does not exist: the port is said on standard error, no box waits for OK, and the INDI
// camera and mount connect and frames come at once.
TEST(IndiProgram, StartsWithoutASerialPortAndWithoutABox) {
  ScratchDir folder;
  IndiServer server({"indi_simulator_telescope", "indi_simulator_ccd"});
  const std::string where = "localhost:" + std::to_string(server.port());
  std::vector<std::string> arguments = {
      "--indi-server=" + where, "--indi-mount=Telescope Simulator", "--indi-camera=CCD Simulator"};
  for (int com = 1; com <= 4; ++com)
    arguments.push_back("--com" + std::to_string(com) + "=" +
                        (folder.path() / "no-such-tty").string());
  ChildProcess program(astrevalProgram(), arguments, folder.path(), {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(program.waitForError("is not available", kBound)) << program.errorText();
  ASSERT_TRUE(program.waitForError("connecting the INDI device \"Telescope Simulator\" on " + where,
                                   kBound))
      << program.errorText();
  ASSERT_TRUE(program.waitForError("the INDI camera \"CCD Simulator\" sends", kBound))
      << program.errorText();
  ASSERT_TRUE(program.running()) << program.errorText();
  program.signal(SIGTERM);
  const auto status = program.waitFor(30s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << program.errorText();
}

}  // namespace
}  // namespace astreval::testing
