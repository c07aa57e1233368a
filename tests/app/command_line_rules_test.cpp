// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's rules: whole names only, no option taken as another's value, the
// simulator's settings only with --simulate, astreval.conf under the command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

using testing::ScratchDir;

// One command line that must be refused. The text in says may stand anywhere in the error, so a
// case pins only the words that matter, such as the option's name or the reason.
struct Refusal {
  const char* name;
  QStringList arguments;
  const char* says;  // a part of the error
};

class CommandLineRefusal : public ::testing::TestWithParam<Refusal> {};

// A case without --settings-dir also takes in an astreval.conf from the working directory, so
// these cases count on there being none where the test runs.
TEST_P(CommandLineRefusal, SaysWhatIsWrong) {
  const CommandLine line = parseCommandLine(GetParam().arguments);
  // An accepted line leaves the error empty, and an empty error contains none of these texts, so
  // wrongly accepting a line fails here too.
  EXPECT_TRUE(line.error.contains(GetParam().says))
      << "error: \"" << line.error.toStdString() << "\"";
}

// The first three cases give a value option followed by another option: "--com3 --simulate" must
// not set the device to "--simulate". The next two rule out near matches: "--com10" is neither
// "--com1" nor a new port, and "--sim" does not stand for "--simulate".
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineRefusal,
    ::testing::Values(
        Refusal{"ValueOptionBeforeAnOption", {"--com3", "--simulate"}, "--simulate is an option"},
        Refusal{"ValueOptionBeforeAShortOption", {"--parport", "-v"}, "-v is an option"},
        Refusal{"SimValueBeforeAnOption",
                {"--simulate", "--sim-seed", "--sim-port=uni"},
                "--sim-port=uni is an option"},
        Refusal{"LongerNameThanAnOption", {"--com10=/dev/ttyUSB0"}, "com10"},
        Refusal{"ShorterNameThanAnOption", {"--sim=1"}, "sim"},
        Refusal{"SimSettingWithoutSimulate", {"--sim-seed=3"}, "--sim-seed is a simulator setting"},
        Refusal{"SimSettingAsTwoWordsWithoutSimulate",
                {"--com1=/dev/ttyUSB0", "--sim-seeing", "4"},
                "--sim-seeing is a simulator setting: it needs --simulate"},
        Refusal{"SimFlagWithoutSimulate", {"--sim-no-camera"}, "needs --simulate"},
        Refusal{"UnusableSimValue", {"--simulate", "--sim-port=tri"}, "bi or uni, not tri"},
        Refusal{"ValueMissingAtTheEnd", {"--parport"}, "parport"},
        Refusal{"FlagWithAValue", {"--simulate=yes"}, "simulate"},
        Refusal{"EmptyDevice", {"--com2="}, "--com2 takes a device"},
        Refusal{"UnknownPortAccess", {"--port-access=magic"}, "ppdev or direct, not magic"},
        Refusal{"WordThatIsNoOption", {"--simulate", "fast"}, "unexpected argument fast"},
        Refusal{"UnknownShortOption", {"-x"}, "x"},
        Refusal{"SettingsFolderMissing",
                {"--settings-dir=/nonexistent/astreval"},
                "/nonexistent/astreval does not exist"},
        Refusal{"TwoSettingsFolders", {"--settings-dir=/tmp", "--user-settings"}, "one folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// One command line that must be accepted. Each case sets different fields, so it brings its own
// predicate instead of an expected value.
struct Accepted {
  const char* name;
  QStringList arguments;
  std::function<bool(const CommandLine&)> holds;
};

class CommandLineAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(CommandLineAccepts, Understands) {
  const CommandLine line = parseCommandLine(GetParam().arguments);
  // Stops at a refused line, so the predicate judges only the fields of an accepted one.
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_TRUE(GetParam().holds(line));
}

// "-3.5" starts with a hyphen like "-v", yet it has to be taken as the drift's value. comDevices
// counts from 0, so --com4 fills index 3. The simulator settings may come before --simulate: the
// check for it cannot be made until the whole line has been read.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineAccepts,
    ::testing::Values(
        Accepted{"Version", {"--version"}, [](const CommandLine& l) { return l.version; }},
        Accepted{"ShortVersion", {"-v"}, [](const CommandLine& l) { return l.version; }},
        Accepted{"ShortHelp", {"-h"}, [](const CommandLine& l) { return l.help && !l.version; }},
        Accepted{"ValueAsTheNextWord",
                 {"--com4", "/dev/ttyACM0"},
                 [](const CommandLine& l) { return l.comDevices[3] == "/dev/ttyACM0"; }},
        Accepted{"NegativeNumberAsTheNextWord",
                 {"--simulate", "--sim-drift-ra", "-3.5"},
                 [](const CommandLine& l) { return l.simulate && l.sim.driftRa == -3.5; }},
        Accepted{"OptionalValueLeftOut",
                 {"--simulate", "--sim-capped", "--sim-seed=2"},
                 [](const CommandLine& l) {
                   // With its value left out, --sim-capped still switches capping on but sets no
                   // seconds, and the option after it must not be swallowed: the seed still
                   // becomes 2.
                   return l.sim.capped && !l.sim.cappedSeconds && l.sim.seed == 2;
                 }},
        Accepted{"OptionalValueAsTheNextWord",
                 {"--sim-capped", "30", "--simulate"},
                 [](const CommandLine& l) { return l.sim.cappedSeconds == 30.0; }},
        Accepted{"LastValueWins",
                 {"--com2=/dev/ttyUSB0", "--com2=/dev/ttyUSB1"},
                 [](const CommandLine& l) { return l.comDevices[1] == "/dev/ttyUSB1"; }},
        Accepted{"SimulatorSettingsAsGiven",
                 {"--sim-port", "uni", "--simulate", "--sim-no-camera"},
                 [](const CommandLine& l) {
                   // The simulator's words are kept as typed and in order, so "--sim-port uni"
                   // stays two words. The --simulate that stood between them is not part of the
                   // list.
                   return l.simulatorOptions ==
                              QStringList{"--sim-port", "uni", "--sim-no-camera"} &&
                          !l.sim.bidirectionalPort && !l.sim.cameraPresent;
                 }},
        Accepted{"NoSettingsFolderMeansTheBareName",
                 {},
                 [](const CommandLine& l) {
                   // With no folder given, both names stay relative and so refer to the working
                   // directory.
                   return l.settingsDir.isEmpty() && l.paramFile() == "campar.dat" &&
                          l.configFile() == "astreval.conf";
                 }},
        Accepted{"SettingsFolder",
                 {"--settings-dir=/tmp"},
                 [](const CommandLine& l) {
                   // The parser puts the slash between folder and file name. The folder has to
                   // exist, since a missing one is refused.
                   return l.paramFile() == "/tmp/campar.dat" &&
                          l.configFile() == "/tmp/astreval.conf";
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The help names every option, and names nothing that is not one; "--sim-..." and
// "--comN" stand for groups.
TEST(CommandLineHelp, NamesEveryOptionAndNoOther) {
  const QString help = helpText();
  const QStringList names = optionNames();
  // First direction: an option added to optionNames() without a line in the help fails here.
  for (const QString& name : names) EXPECT_TRUE(help.contains("--" + name)) << name.toStdString();
  // The capture stops at the first character that is not a letter, digit or hyphen, so "--sim-..."
  // yields "sim-" and "--guide-log=x" would yield "guide-log".
  const QRegularExpression word("--([A-Za-z0-9][A-Za-z0-9-]*)");
  for (const auto& match : word.globalMatch(help)) {
    const QString name = match.captured(1);
    if (name == "sim-" || name == "comN") continue;
    EXPECT_TRUE(names.contains(name)) << name.toStdString();
  }
  // The loops above look only at names after two hyphens, so the short forms are checked
  // separately.
  EXPECT_TRUE(help.contains("-h, --help"));
  EXPECT_TRUE(help.contains("-v, --version"));
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is in the file before the parser opens it. The folder must already exist, because ofstream
// creates none.
void writeFile(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString()) << text;
}

TEST(AstrevalConf, GivesWhatTheCommandLineDoesNot) {
  ScratchDir dir;
  const QString folder = QString::fromStdString(dir.path().string()) + "/settings";
  ASSERT_TRUE(QDir().mkpath(folder));
  // com3 stands only in the file, com4 in both places and com1 in neither, which covers the three
  // outcomes checked below.
  writeFile(folder + "/astreval.conf",
            "com3=/dev/ttyUSB0\ncom4=/dev/ttyUSB9\nparport=/dev/parport1\nport-access=direct\n");
  const CommandLine line = parseCommandLine({"--settings-dir=" + folder, "--com4=/dev/ttyACM0"});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.comDevices[2], "/dev/ttyUSB0");
  EXPECT_EQ(line.comDevices[3], "/dev/ttyACM0");  // the command line wins
  EXPECT_FALSE(line.comDevices[0].has_value());
  EXPECT_EQ(line.parport, "/dev/parport1");
  EXPECT_EQ(line.backend, CommandLine::Backend::Direct);
  EXPECT_EQ(line.paramFile(), (folder + "/campar.dat").toStdString());
}

// The guide log is on, named, or off: the command line's answer replaces the file's,
// whichever of the two keys the file used.
TEST(AstrevalConf, GuideLogChoiceOnTheCommandLineReplacesTheFiles) {
  ScratchDir dir;
  writeFile("astreval.conf", "no-guide-log=true\n");
  const CommandLine off = parseCommandLine({});
  ASSERT_TRUE(off.error.isEmpty()) << off.error.toStdString();
  EXPECT_TRUE(off.noGuideLog);

  // The file still says no-guide-log=true. Naming a log must therefore clear that flag as well as
  // set the name.
  const CommandLine named = parseCommandLine({"--guide-log=tonight.txt"});
  ASSERT_TRUE(named.error.isEmpty()) << named.error.toStdString();
  EXPECT_FALSE(named.noGuideLog);
  EXPECT_EQ(named.guideLog, "tonight.txt");

  // Both keys together are accepted here, because false for no-guide-log does not contradict a
  // named log.
  writeFile("astreval.conf", "guide-log=/var/log/astreval.txt\nno-guide-log=false\n");
  const CommandLine fromFile = parseCommandLine({});
  ASSERT_TRUE(fromFile.error.isEmpty()) << fromFile.error.toStdString();
  EXPECT_EQ(fromFile.guideLog, "/var/log/astreval.txt");
  EXPECT_FALSE(fromFile.noGuideLog);
  // The reverse case: the file's log name has to be dropped, not merely overruled by the flag.
  const CommandLine none = parseCommandLine({"--no-guide-log"});
  ASSERT_TRUE(none.error.isEmpty()) << none.error.toStdString();
  EXPECT_TRUE(none.noGuideLog);
  EXPECT_TRUE(none.guideLog.empty());
}

TEST(AstrevalConf, ReadFromTheWorkingDirectoryWithoutASettingsFolder) {
  ScratchDir dir;
  // Keys under [General] count as keys without a section, so this is plain com1, whereas one under
  // [ports] becomes ports/com1 and is refused.
  writeFile("astreval.conf", "[General]\ncom1=/dev/ttyUSB3\n");
  const CommandLine line = parseCommandLine({});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.comDevices[0], "/dev/ttyUSB3");
}

struct BadConf {
  const char* name;
  std::string text;
  const char* says;
};

class AstrevalConfRefusal : public ::testing::TestWithParam<BadConf> {};

TEST_P(AstrevalConfRefusal, NamesTheFileAndTheKey) {
  ScratchDir dir;
  writeFile("astreval.conf", GetParam().text);
  // --simulate is given so that sim-seed in the file is refused for being there, not for lacking
  // the simulator.
  const CommandLine line = parseCommandLine({"--simulate"});
  EXPECT_TRUE(line.error.startsWith("astreval.conf: ")) << line.error.toStdString();
  EXPECT_TRUE(line.error.contains(GetParam().says)) << line.error.toStdString();
}

// The keys com1 to com4 exist, so com5 is unknown. An unusable value gets the same wording as on
// the command line, "--com2" included, after the file's name.
INSTANTIATE_TEST_SUITE_P(
    Files, AstrevalConfRefusal,
    ::testing::Values(BadConf{"UnknownKey", "com5=/dev/ttyS4\n", "unknown key com5"},
                      BadConf{"KeyInASection", "[ports]\ncom1=/dev/ttyS4\n",
                              "unknown key ports/com1"},
                      BadConf{"CommandLineOnlyOption", "simulate=true\n", "unknown key simulate"},
                      BadConf{"SimulatorSetting", "sim-seed=3\n", "unknown key sim-seed"},
                      BadConf{"UnusableValue", "port-access=fast\n", "ppdev or direct, not fast"},
                      BadConf{"EmptyDevice", "com2=\n", "--com2 takes a device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu entry's folder: the XDG configuration folder, whatever it is set to.
TEST(UserSettings, FollowXdgConfigHome) {
  ScratchDir dir;
  // Copied into a string because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::optional<std::string> saved =
      std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                     : std::nullopt;
  // The test does not create this folder, yet the line is accepted, unlike a --settings-dir that
  // names a missing folder.
  const QString config = QString::fromStdString(dir.path().string()) + "/config";
  setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
  const CommandLine line = parseCommandLine({"--user-settings"});
  // Put back before the first ASSERT: a failing one leaves the test at once, and later tests in
  // the process would inherit the changed variable.
  if (saved) {
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_TRUE(line.userSettings);
  EXPECT_EQ(line.settingsDir, config + "/astreval");
  EXPECT_EQ(line.paramFile(), (config + "/astreval/campar.dat").toStdString());
}

}  // namespace
}  // namespace astreval
