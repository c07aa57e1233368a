// SPDX-License-Identifier: GPL-3.0-or-later
// --indi-server and --indi-mount: what they accept, what they refuse, and that without them
// nothing changes.
#include <gtest/gtest.h>

#include <string>

#include "app/command_line.h"

namespace astreval {
namespace {

// Checks how parseCommandLine() reads the server and mount options, with one table for lines it
// accepts and one for lines it refuses. An accepted row must leave the error empty and give the
// expected host, port and mount; a refused row needs only a fragment of the error text. A last
// test looks for both options and the default server in the help.
struct IndiLine {
  const char* name;
  QStringList arguments;
  std::string host;
  int port;
  std::string mount;
};

class IndiOptions : public ::testing::TestWithParam<IndiLine> {};

TEST_P(IndiOptions, GiveTheServerAndTheDevice) {
  const IndiLine& c = GetParam();
  const CommandLine line = parseCommandLine(c.arguments);
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.indiHost, c.host);
  EXPECT_EQ(line.indiPort, c.port);
  EXPECT_EQ(line.indiMount, c.mount);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IndiOptions,
    ::testing::Values(IndiLine{"NoneMeansTheSerialLine", {}, "localhost", 7624, ""},
                      IndiLine{"MountAloneOnTheDefaultServer",
                               {"--indi-mount=Telescope Simulator"},
                               "localhost",
                               7624,
                               "Telescope Simulator"},
                      IndiLine{"HostWithoutPort",
                               {"--indi-server=observatory.local", "--indi-mount", "EQMod Mount"},
                               "observatory.local",
                               7624,
                               "EQMod Mount"},
                      IndiLine{"HostAndPort",
                               {"--indi-server", "192.168.1.20:7625", "--indi-mount=LX200 GPS"},
                               "192.168.1.20",
                               7625,
                               "LX200 GPS"},
                      IndiLine{"WithTheSimulator",
                               {"--simulate", "--indi-server=localhost",
                                "--indi-mount=Telescope Simulator"},
                               "localhost",
                               7624,
                               "Telescope Simulator"}),
    [](const auto& info) { return std::string(info.param.name); });

// A row holds a part of the message rather than the whole, so the wording around that part may
// change without breaking the test.
struct IndiRefusal {
  const char* name;
  QStringList arguments;
  const char* says;
};

class IndiOptionRefusal : public ::testing::TestWithParam<IndiRefusal> {};

TEST_P(IndiOptionRefusal, SaysWhatIsWrong) {
  const CommandLine line = parseCommandLine(GetParam().arguments);
  EXPECT_TRUE(line.error.contains(GetParam().says)) << line.error.toStdString();
}

// Ports 0 and 65536 lie just outside 1..65535, one on each side. QString::contains() is case
// sensitive by default, so the typed "host:port" echoed in a message would not satisfy
// "HOST:PORT"; the message has to show the expected form in capitals.
INSTANTIATE_TEST_SUITE_P(
    Lines, IndiOptionRefusal,
    ::testing::Values(IndiRefusal{"PortNotANumber", {"--indi-server=host:port"}, "HOST:PORT"},
                      IndiRefusal{"PortZero", {"--indi-server=host:0"}, "1..65535"},
                      IndiRefusal{"PortTooLarge", {"--indi-server=host:65536"}, "1..65535"},
                      IndiRefusal{"NoHost", {"--indi-server=:7624"}, "HOST"},
                      IndiRefusal{"EmptyDevice", {"--indi-mount="}, "device name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndiOptions, HelpListsBoth) {
  EXPECT_TRUE(helpText().contains("--indi-server=HOST[:PORT]"));
  EXPECT_TRUE(helpText().contains("--indi-mount=DEVICE"));
  EXPECT_TRUE(helpText().contains("default localhost:7624"));
}

}  // namespace
}  // namespace astreval
