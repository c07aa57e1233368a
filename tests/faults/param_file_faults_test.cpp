// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "guiding/param_file.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;

// campar.dat that can be neither read nor written. Tests may run as root, who reads and
// writes whatever the permission bits say, so each obstacle is one the system refuses to
// everybody: a directory of that name, a FIFO with no writer or reader (not a regular
// file to read, and never replaced), and a working directory that was removed under the program
// (nothing can be created in it).
struct Obstacle {
  const char* name;
  std::function<void(const fs::path& dir)> make;
  std::function<bool(const fs::path& dir)> stillThere;
};

class ParamFileFault : public ::testing::TestWithParam<Obstacle> {};

TEST_P(ParamFileFault, RunGuidesOnTheDefaultsAndShutsDownWithoutSaving) {
  const Obstacle& obstacle = GetParam();
  GuidingSite site;
  obstacle.make(site.dir.path());
  site.makeCamera({});
  site.open();

  // The defaults, and the serial port they name (COM3 at 9600 baud) is open.
  const GuideParams& params = site.view().guideParams();
  GuideParams defaults;
  defaults.setDefaults();
  EXPECT_EQ(params, defaults);
  EXPECT_EQ(site.state.camera.exposureCode, defaults.exposureCode);
  EXPECT_EQ(site.state.camera.contrast, defaults.contrast);
  EXPECT_EQ(site.state.camera.whiteBalance, defaults.whiteBalance);
  EXPECT_TRUE(site.view().serialLink().isOpen());

  site.startTracking();
  site.line.readAvailable();
  for (int i = 0; i < 3; ++i) site.frame();
  const LineParse parsed = parseLine(readLine(site.line, 3 * 4));
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.groups, 3u);
  ASSERT_EQ(site.boxes.boxes.size(), 1u);  // only the start-up box
  EXPECT_EQ(site.boxes.boxes[0].text, "Mode bidirectionnel");

  site.window->command(MainWindow::kContrastPlus);
  site.close();  // the save fails; nothing else happens
  EXPECT_TRUE(obstacle.stillThere(site.dir.path())) << obstacle.name;
  EXPECT_EQ(site.boxes.boxes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, ParamFileFault,
    ::testing::Values(Obstacle{"Directory",
                               [](const fs::path& d) { fs::create_directory(d / kParamFileName); },
                               [](const fs::path& d) {
                                 return fs::is_directory(d / kParamFileName) &&
                                        fs::is_empty(d / kParamFileName);
                               }},
                      Obstacle{"Fifo",
                               [](const fs::path& d) {
                                 ASSERT_EQ(::mkfifo((d / kParamFileName).c_str(), 0644), 0);
                               },
                               [](const fs::path& d) { return fs::is_fifo(d / kParamFileName); }},
                      Obstacle{"RemovedWorkingDirectory", [](const fs::path& d) { fs::remove(d); },
                               [](const fs::path& d) { return !fs::exists(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval::testing
