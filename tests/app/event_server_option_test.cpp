// SPDX-License-Identifier: GPL-3.0-or-later
// --event-server as the command line and astreval.conf give it, and the program itself
// driven through it: an imaging program's connection, a guided start, a shutdown.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QTcpServer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/command_line.h"
#include "guiding/param_file.h"
#include "tests/support/child_process.h"
#include "tests/support/protocol_client.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

// Checks --event-server first in the parser and then in the running program. The rows of PlaceCase
// go through parseCommandLine: a refused row is checked only for an error naming the option, and a
// row that is off has no address or port compared. The EventServerProgram tests take a port from
// freePort, start the program on it and follow it through a protocol client or its error output,
// up to its exit code.
struct PlaceCase {
  const char* name;
  const char* argument;
  bool ok;
  bool off;
  const char* address;
  // Without a value when the argument names an address alone: the parser leaves the port unset and
  // fills in no default.
  std::optional<int> port;
};

// The leading :: is needed, because inside astreval::testing a plain testing would find this
// project's namespace and not GoogleTest's.
class EventServerOption : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(EventServerOption, TakesWhatTheLineSays) {
  const PlaceCase c = GetParam();
  const CommandLine line = parseCommandLine({QString("--event-server=") + c.argument});
  ASSERT_EQ(line.error.isEmpty(), c.ok) << line.error.toStdString();
  if (!c.ok) {
    EXPECT_TRUE(line.error.contains("--event-server")) << line.error.toStdString();
    return;
  }
  EXPECT_EQ(line.eventServerOff, c.off);
  if (c.off) return;
  EXPECT_EQ(line.eventServerAddress.toStdString(), c.address);
  EXPECT_EQ(line.eventServerPort, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Places, EventServerOption,
    ::testing::Values(PlaceCase{"off", "off", true, true, "", std::nullopt},
                      PlaceCase{"address", "192.168.1.20", true, false, "192.168.1.20",
                                std::nullopt},
                      PlaceCase{"address_port", "0.0.0.0:4500", true, false, "0.0.0.0", 4500},
                      PlaceCase{"localhost", "localhost:4401", true, false, "127.0.0.1", 4401},
                      PlaceCase{"ipv6", "::1", true, false, "::1", std::nullopt},
                      PlaceCase{"ipv6_port", "[::1]:4402", true, false, "::1", 4402},
                      PlaceCase{"port_zero", "127.0.0.1:0", false, false, "", std::nullopt},
                      PlaceCase{"port_too_big", "127.0.0.1:70000", false, false, "", std::nullopt},
                      PlaceCase{"port_text", "127.0.0.1:abc", false, false, "", std::nullopt},
                      PlaceCase{"hostname", "example.org", false, false, "", std::nullopt},
                      PlaceCase{"empty", "", false, false, "", std::nullopt},
                      PlaceCase{"bracket_open", "[::1:4402", false, false, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventServerOption, DefaultIsLoopbackFromPort4400) {
  const CommandLine line = parseCommandLine({});
  EXPECT_FALSE(line.eventServerOff);
  EXPECT_EQ(line.eventServerAddress.toStdString(), "127.0.0.1");
  EXPECT_FALSE(line.eventServerPort.has_value());
}

TEST(EventServerOption, AstrevalConfKeyAndTheCommandLineWins) {
  ScratchDir dir;
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the parser reads it.
  std::ofstream(dir.path() / "astreval.conf") << "event-server=off\n";
  const QString folder = QString::fromStdString(dir.path().string());
  EXPECT_TRUE(parseCommandLine({"--settings-dir=" + folder}).eventServerOff);
  const CommandLine line =
      parseCommandLine({"--settings-dir=" + folder, "--event-server=127.0.0.1:4410"});
  // The address on the line also cancels the file's "off", not just its place.
  EXPECT_FALSE(line.eventServerOff);
  EXPECT_EQ(line.eventServerPort, 4410);
}

// A port nobody listens on now: the kernel's choice, let go at once.
quint16 freePort() {
  QTcpServer probe;
  // Port 0 asks the kernel for a free port; serverPort then tells which one it chose.
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.serverPort();
}

TEST(EventServerProgram, ImagingProgramGuidesThenShutsTheProgramDown) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "night");
  const quint16 port = freePort();
  // The relative "night" is resolved from the child's working directory, dir.path(), where the
  // test later looks for the parameter file.
  ChildProcess program(astrevalProgram(),
                       {"--simulate", "--settings-dir=night", "--no-guide-log",
                        "--event-server=127.0.0.1:" + std::to_string(port)},
                       dir.path(), {"QT_QPA_PLATFORM=offscreen"});
  const std::unique_ptr<ProtocolClient> client = connectWhenListening(port);
  ASSERT_TRUE(client) << program.errorText();
  ASSERT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->has("AppState"); }, 20000));
  // Version has to come before every other event on a new connection. The wait for AppState makes
  // sure that events is not empty here.
  EXPECT_EQ(client->events.front().value("Event").toString(), "Version");
  EXPECT_EQ(client->events.front().value("Inst").toInt(), 1);
  // The start-up box of the offscreen program is open; frames go on under it.
  ASSERT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->has("StarSelected"); }, 20000));
  // request returns the id under which the answer is later found in answers.
  const int guide = client->request(
      "guide", QJsonArray{QJsonObject{{"pixels", 3.0}, {"time", 0.3}, {"timeout", 60.0}}});
  ASSERT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->has("GuideStep"); }, 20000));
  // at() throws if there is no answer yet, so this also requires the guide request to be answered
  // by the time the first GuideStep arrives.
  EXPECT_EQ(client->answers.at(guide).value("result").toInt(-1), 0);
  EXPECT_TRUE(client->has("StartGuiding"));
  // With the file gone, the size check after the exit proves that the shutdown wrote it anew, not
  // that an earlier copy was still there.
  std::filesystem::remove(dir.path() / "night" / kParamFileName);
  const int bye = client->request("shutdown");
  ASSERT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->answered(bye); }, 20000));
  EXPECT_EQ(client->answers.at(bye).value("result").toInt(-1), 0);
  EXPECT_EQ(program.waitFor(std::chrono::seconds(30)), std::optional<int>(0))
      << program.errorText();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "night" / kParamFileName),
            std::uintmax_t{kParamFileSize});
  EXPECT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->closed(); }, 4000));
  // A loopback address must bring no notice about the event server, the counterpart of the next
  // test.
  EXPECT_EQ(program.errorText().find("event"), std::string::npos) << program.errorText();
}

TEST(EventServerProgram, AnyOtherAddressThanLoopbackIsSaidOnce) {
  ScratchDir dir;
  const quint16 port = freePort();
  ChildProcess program(
      astrevalProgram(),
      {"--simulate", "--no-guide-log", "--event-server=0.0.0.0:" + std::to_string(port)},
      dir.path(), {"QT_QPA_PLATFORM=offscreen"});
  // The signal waits for the notice; sent earlier, it could end the program before anything was
  // printed.
  ASSERT_TRUE(program.waitForError("drive the mount", std::chrono::seconds(20)))
      << program.errorText();
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor(std::chrono::seconds(30)), std::optional<int>(0));
  const std::string& err = program.errorText();
  EXPECT_NE(err.find("astreval: the event server listens on 0.0.0.0:" + std::to_string(port)),
            std::string::npos)
      << err;
  // First and last occurrence at the same position means exactly one. Both would also be equal for
  // a missing text, which the wait above rules out.
  EXPECT_EQ(err.find("drive the mount"), err.rfind("drive the mount"));  // one line
}

}  // namespace
}  // namespace astreval::testing
