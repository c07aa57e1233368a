// SPDX-License-Identifier: GPL-3.0-or-later
// What the program says to do without a display: the source checkout's script only for
// the program a build tree made, never for an installed one.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/display.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Checks which command the program suggests when it has no display. The parameterised test lays
// out a source and a program folder as a Place describes and passes headlessHint() a path in the
// latter; the script may be named only if a CMakeCache.txt beside the program leads to a source
// folder that holds it. A second test runs a copy of the real program and reads the same advice
// from its standard error.
struct Place {
  const char* name;
  bool cache;   // CMakeCache.txt beside the program
  bool script;  // the source folder it names holds scripts/run-simulator
  bool saysScript;
};

void PrintTo(const Place& p, std::ostream* os) {
  *os << p.name;
}

class HeadlessHint : public ::testing::TestWithParam<Place> {};

TEST_P(HeadlessHint, NamesTheScriptOnlyInABuildTree) {
  const Place& p = GetParam();
  ScratchDir dir;
  const fs::path source = dir.path() / "src";
  const fs::path bin = dir.path() / "bin";
  // Made in every case, so where script is false the source folder exists and only the file is
  // missing.
  fs::create_directories(source / "scripts");
  fs::create_directories(bin);
  if (p.script) std::ofstream(source / "scripts" / "run-simulator") << "#!/bin/bash\n";
  if (p.cache) {
    std::ofstream(bin / "CMakeCache.txt")
        << "# This is the CMakeCache file.\n"
        << "CMAKE_BUILD_TYPE:STRING=\n"
        << "CMAKE_HOME_DIRECTORY:INTERNAL=" << source.string() << "\n";
  }
  // No file is created at this path: the hint has to come from the path and what lies around it.
  const QString hint = headlessHint(QString::fromStdString((bin / "astreval").string()));
  EXPECT_TRUE(hint.contains("xvfb-run -a astreval")) << hint.toStdString();
  if (p.saysScript) {
    EXPECT_TRUE(hint.contains(QString::fromStdString((source / "scripts/run-simulator").string())))
        << hint.toStdString();
  } else {
    // Without the script the advice has to stand alone, so the xvfb-run command must carry
    // --simulate itself.
    EXPECT_FALSE(hint.contains("scripts/")) << hint.toStdString();
    EXPECT_TRUE(hint.contains("xvfb-run -a astreval --simulate")) << hint.toStdString();
  }
}

// The script needs both conditions: the second row lacks the cache, the third has a cache whose
// source folder holds no script.
INSTANTIATE_TEST_SUITE_P(Places, HeadlessHint,
                         ::testing::Values(Place{"BuildTree", true, true, true},
                                           Place{"Installed", false, true, false},
                                           Place{"CacheOfAnotherTree", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program copied out of its build tree, as installed, started with no display.
TEST(InstalledProgramWithoutDisplay, DoesNotPointAtTheSourceScripts) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "bin");
  const fs::path program = dir.path() / "bin" / "astreval";
  // The copy's folder holds nothing else, so no CMakeCache.txt lies beside it.
  fs::copy_file(ASTREVAL_PROGRAM, program);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // QT_QPA_PLATFORM goes too, since a value such as "offscreen" would let Qt start without a
  // display and the message would never appear.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  QProcess run;
  run.setProcessEnvironment(env);
  run.start(QString::fromStdString(program.string()), {"--simulate"});
  // The exit code means something only once the process has finished, so a run still going after
  // 60 seconds ends the test here.
  ASSERT_TRUE(run.waitForFinished(60'000));
  const QString err = QString::fromLocal8Bit(run.readAllStandardError());
  EXPECT_EQ(run.exitCode(), 1);
  EXPECT_TRUE(err.startsWith("astreval: no display: ")) << err.toStdString();
  EXPECT_FALSE(err.contains("scripts/")) << err.toStdString();
  EXPECT_TRUE(err.contains("xvfb-run -a astreval --simulate")) << err.toStdString();
}

}  // namespace
}  // namespace astreval
