// SPDX-License-Identifier: GPL-3.0-or-later
// --indi-camera: the camera's device on the INDI server, alone or beside the mount, and
// what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "app/command_line.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

// Feeds argument lists to parseCommandLine() and compares the INDI fields of the CommandLine it
// returns. A CameraLine row pairs one list with the host, port, camera and mount expected from it,
// and a single parameterised test runs the rows. Separate tests read two refusals from the error
// text and look for the option among the config keys and in the help.
struct CameraLine {
  const char* name;
  QStringList arguments;
  std::string host;
  int port;
  std::string camera;
  std::string mount;
};

class IndiCameraOption : public ::testing::TestWithParam<CameraLine> {};

TEST_P(IndiCameraOption, GivesTheCameraOnTheServer) {
  testing::ScratchDir dir;  // no astreval.conf to read
  const CameraLine& c = GetParam();
  const CommandLine line = parseCommandLine(c.arguments);
  // A refused line ends the test here, so the fields are compared only after a parse without
  // error.
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.indiHost, c.host);
  EXPECT_EQ(line.indiPort, c.port);
  EXPECT_EQ(line.indiCamera, c.camera);
  EXPECT_EQ(line.indiMount, c.mount);
}

// An option may carry its value after "=" or in the next argument, and the third row mixes both.
// Its port 7625 differs from the default 7624, so a port that was dropped would show.
INSTANTIATE_TEST_SUITE_P(
    Lines, IndiCameraOption,
    ::testing::Values(
        CameraLine{"NoneMeansTheParallelPort", {}, "localhost", 7624, "", ""},
        CameraLine{
            "CameraAlone", {"--indi-camera=CCD Simulator"}, "localhost", 7624, "CCD Simulator", ""},
        CameraLine{"CameraAndMountOnOneServer",
                   {"--indi-server", "observatory.local:7625", "--indi-camera", "ZWO CCD ASI120MM",
                    "--indi-mount=EQMod Mount"},
                   "observatory.local",
                   7625,
                   "ZWO CCD ASI120MM",
                   "EQMod Mount"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndiCameraOption, AnEmptyDeviceIsRefused) {
  testing::ScratchDir dir;
  const CommandLine line = parseCommandLine({"--indi-camera="});
  EXPECT_TRUE(line.error.contains("--indi-camera takes a device name")) << line.error.toStdString();
}

TEST(IndiCameraOption, AndAReplayExcludeEachOther) {
  testing::ScratchDir dir;
  const CommandLine line = parseCommandLine({"--indi-camera=CCD Simulator", "--replay=/tmp"});
  EXPECT_TRUE(line.error.contains("--indi-camera and --replay both choose the camera"))
      << line.error.toStdString();
}

TEST(IndiCameraOption, IsAKeyOfAstrevalConf) {
  EXPECT_TRUE(configKeys().contains("indi-camera"));
  EXPECT_TRUE(helpText().contains("--indi-camera=DEVICE"));
}

}  // namespace
}  // namespace astreval
