// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace astreval {
namespace {

// Feeds argument lists straight to parseCommandLine, without starting the program, and checks the
// CommandLine that comes back. A refusal is reported in its error string, so an empty error means
// that the whole line was accepted.
TEST(CommandLine, NothingMeansTheHardwareOnPpdev) {
  const CommandLine line = parseCommandLine({});
  EXPECT_TRUE(line.error.isEmpty());
  EXPECT_FALSE(line.simulate);
  EXPECT_EQ(line.backend, CommandLine::Backend::Ppdev);
  EXPECT_EQ(line.parport, "/dev/parport0");
  for (const auto& device : line.comDevices) EXPECT_FALSE(device.has_value());
}

TEST(CommandLine, ChoosesBackendsDevicesAndSimulator) {
  const CommandLine line = parseCommandLine(
      {"--simulate", "--com3=/dev/ttyUSB0", "--com1", "/dev/pts/7", "--port-access=direct",
       "--parport=/dev/parport1", "--sim-seed=4", "--sim-seeing", "3.5"});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_TRUE(line.simulate);
  EXPECT_EQ(line.backend, CommandLine::Backend::Direct);
  EXPECT_EQ(line.parport, "/dev/parport1");
  // comDevices counts from zero: --com1 fills index 0 and --com3 index 2, while --com2 was not
  // given and leaves index 1 without a value.
  EXPECT_EQ(line.comDevices[0], "/dev/pts/7");
  EXPECT_FALSE(line.comDevices[1].has_value());
  EXPECT_EQ(line.comDevices[2], "/dev/ttyUSB0");
  // Simulator options are kept word for word and in order, so a value given as a separate word
  // stays a separate entry.
  EXPECT_EQ(line.simulatorOptions, (QStringList{"--sim-seed=4", "--sim-seeing", "3.5"}));
}

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  // One fault to a list: an unknown option, a COM number that is not taken, a missing device, an
  // unknown access name and an empty path.
  for (const QStringList& arguments :
       {QStringList{"--frobnicate"}, QStringList{"--com5=/dev/ttyS4"}, QStringList{"--com2"},
        QStringList{"--port-access=magic"}, QStringList{"--parport="}}) {
    EXPECT_FALSE(parseCommandLine(arguments).error.isEmpty()) << arguments.join(' ').toStdString();
  }
}

TEST(CommandLine, HelpNamesTheSignalsAndTheSimulator) {
  EXPECT_TRUE(parseCommandLine({"--help"}).help);
  const QString help = helpText();
  EXPECT_TRUE(help.contains("SIGUSR1"));
  EXPECT_TRUE(help.contains("SIGUSR2"));
  EXPECT_TRUE(help.contains("--simulate"));
}

}  // namespace
}  // namespace astreval
