// SPDX-License-Identifier: GPL-3.0-or-later
// --fine-guiding and its astreval.conf key: on, off, or left to the camera.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

// Runs argument lists and astreval.conf texts through parseCommandLine and checks the optional
// fineGuiding that results. Each row of FineLine may write a file before the parse, and the line
// is then compared with the expected mode; further tests cover refused values, the list of
// configuration keys and the help text.
struct FineLine {
  const char* name;
  QStringList arguments;
  std::string conf;  // astreval.conf's text; empty: no file
  std::optional<bool> fine;
};

class FineGuidingOption : public ::testing::TestWithParam<FineLine> {};

TEST_P(FineGuidingOption, GivesTheModeAtStartUp) {
  // astreval.conf is written under a relative name, so this folder has to be made before the file
  // and the parse.
  testing::ScratchDir dir;
  const FineLine& c = GetParam();
  if (!c.conf.empty()) std::ofstream("astreval.conf") << c.conf;
  const CommandLine line = parseCommandLine(c.arguments);
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  // The optionals are compared whole, so an explicit "off" (false) does not pass for a mode that
  // was not given (nullopt).
  EXPECT_EQ(line.fineGuiding, c.fine);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FineGuidingOption,
    ::testing::Values(
        FineLine{"NotGivenIsTheCamerasChoice", {}, "", std::nullopt},
        FineLine{"On", {"--fine-guiding=on"}, "", true},
        FineLine{"Off", {"--fine-guiding", "off"}, "", false},
        FineLine{"OffWithAnIndiCamera",
                 {"--indi-camera=CCD Simulator", "--fine-guiding=off"},
                 "",
                 false},
        FineLine{"FromTheConf", {}, "fine-guiding=on\n", true},
        FineLine{"TheLineWinsOverTheConf", {"--fine-guiding=off"}, "fine-guiding=on\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FineGuidingOption, RefusesAnythingButOnAndOff) {
  // The match is exact: "ON" is refused for its case, and an empty value counts as wrong, not as
  // an option left out.
  for (const char* value : {"yes", "", "1", "ON"}) {
    testing::ScratchDir dir;
    const CommandLine line = parseCommandLine({QString("--fine-guiding=") + value});
    EXPECT_TRUE(line.error.contains("--fine-guiding takes on or off")) << value;
  }
}

TEST(FineGuidingOption, IsAKeyOfAstrevalConfAndInTheHelp) {
  EXPECT_TRUE(configKeys().contains("fine-guiding"));
  EXPECT_TRUE(helpText().contains("--fine-guiding=on|off"));
  EXPECT_TRUE(helpText().contains("Guidage fin"));
}

}  // namespace
}  // namespace astreval
