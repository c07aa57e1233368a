// SPDX-License-Identifier: GPL-3.0-or-later
// The program itself, run as a user runs it: its version, its refusals, a missing
// display, and where it keeps campar.dat.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guiding/param_file.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

using testing::ScratchDir;

// Runs the built program as a child process and checks its exit status, its output and the files
// it leaves. Runs that end by themselves go through run(); runs that would stay on the simulator
// go through runUntilTerminated(), which sends SIGTERM once the child blocks it. Both return an
// Outcome, whose status stays -1 when the child did not exit normally. Neither sets a working
// directory, so the child starts in the test's current one, and the file checks rely on that being
// the ScratchDir.
struct Outcome {
  int status = -1;
  QString out;
  QString err;
};

QProcessEnvironment offscreen() {
  // Starts from the real environment, so the child keeps its library and search paths; the
  // offscreen platform then lets Qt open windows with no display.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

Outcome run(const QStringList& arguments, const QProcessEnvironment& env = offscreen()) {
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(ASTREVAL_PROGRAM, arguments);
  Outcome r;
  // After a minute the child is killed and then waited for, so no process outlives the test. The
  // caller gets -1 and empty texts, even if something had been printed.
  if (!program.waitForFinished(60'000)) {
    program.kill();
    program.waitForFinished();
    return r;
  }
  // A crash also gives -1, so it can't be mistaken for an exit code a test expects.
  r.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  r.out = QString::fromLocal8Bit(program.readAllStandardOutput());
  r.err = QString::fromLocal8Bit(program.readAllStandardError());
  return r;
}

TEST(Program, PrintsItsVersion) {
  for (const char* option : {"--version", "-v"}) {
    const Outcome r = run({option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, QString("astreval %1\n").arg(ASTREVAL_VERSION)) << option;
  }
}

TEST(Program, RefusesAnOptionTakenAsAValue) {
  // The option's value is left out, so the next word could be swallowed as a port name; the
  // refusal shows that a word starting with dashes is not taken as one.
  const Outcome r = run({"--com3", "--simulate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.startsWith("astreval: --com3 needs a value")) << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty());
}

// A display number with no X server behind it, not even an abstract socket.
QString deadDisplay() {
  // This kernel table lists abstract sockets too, which have no file on disk. It is read once; if
  // it can't be opened, the listing is empty and only the file check counts.
  std::ifstream sockets("/proc/net/unix");
  const std::string listing((std::istreambuf_iterator<char>(sockets)), {});
  for (int n = 4242;; ++n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    // The newline ends the match at the end of a table line: without it, a socket X42420 would
    // make display 4242 look taken.
    if (!std::filesystem::exists(name) && listing.find(name + "\n") == std::string::npos)
      return QString(":%1").arg(n);
  }
}

// One environment and the words its error line must contain. The name becomes part of the test's
// name, so it must be unique and hold only letters and digits.
struct NoDisplay {
  const char* name;
  const char* platform;  // nullptr: unset
  bool deadDisplay;      // DISPLAY names no server, rather than unset
  const char* says;
};

class ProgramWithoutDisplay : public ::testing::TestWithParam<NoDisplay> {};

TEST_P(ProgramWithoutDisplay, SaysSoInOneLineAndEndsWithOne) {
  ScratchDir dir;
  // Not offscreen(): that platform needs no display, so the program would start normally and never
  // report one missing.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The tests may run inside a desktop session, whose variables would otherwise reach the child.
  // Each case then adds back only what it sets.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  if (GetParam().platform) env.insert("QT_QPA_PLATFORM", GetParam().platform);
  if (GetParam().deadDisplay) env.insert("DISPLAY", deadDisplay());
  const Outcome r = run({"--simulate"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.startsWith("astreval: no display: ")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(GetParam().says)) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("xvfb-run")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("scripts/run-simulator")) << r.err.toStdString();
  // Exactly one newline: the reason and both hints share a line, and Qt's own messages must not
  // add another.
  EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
  // It ended before the window existed: nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kParamFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProgramWithoutDisplay,
    ::testing::Values(NoDisplay{"NothingSet", nullptr, false, "DISPLAY and WAYLAND_DISPLAY"},
                      NoDisplay{"XcbWithoutDisplay", "xcb", false, "QT_QPA_PLATFORM is xcb"},
                      NoDisplay{"DisplayWithNoServer", "xcb", true, "Qt could not open one"}),
    [](const auto& info) { return std::string(info.param.name); });

// Started on the simulator; ended by SIGTERM once its handlers are in place (the signal
// is blocked from main's first line), which closes the window and saves campar.dat.
Outcome runUntilTerminated(const QStringList& arguments, const QProcessEnvironment& env) {
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(ASTREVAL_PROGRAM, arguments);
  Outcome r;
  // A program that can't be started has no process to poll or signal; the status stays -1.
  if (!program.waitForStarted()) return r;
  const std::string status = "/proc/" + std::to_string(program.processId()) + "/status";
  // Polls for at least ten seconds in all (2000 rounds of 5 ms). If the signal is never seen
  // blocked, SIGTERM is sent all the same.
  for (int i = 0; i < 2000; ++i) {
    // Opened anew each round to get the mask as it stands now.
    std::ifstream file(status);
    std::string key, mask;
    bool blocked = false;
    while (file >> key) {
      if (key == "SigBlk:" && file >> mask) {
        // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so a mask of 4000
        // shifted right by 14 gives 1: blocked.
        blocked = (std::stoull(mask, nullptr, 16) >> (SIGTERM - 1)) & 1u;
        break;
      }
    }
    if (blocked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent before the signal is blocked, this would end the child by default action, with no save
  // and a status of -1.
  program.terminate();  // SIGTERM
  if (!program.waitForFinished(60'000)) {
    program.kill();
    program.waitForFinished();
    return r;
  }
  r.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  r.err = QString::fromLocal8Bit(program.readAllStandardError());
  return r;
}

TEST(ProgramSettings, CamparDatGoesToTheSettingsFolder) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "night");
  const Outcome r = runUntilTerminated({"--simulate", "--settings-dir=night"}, offscreen());
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  // file_size throws when the file is missing, so this checks that it exists as well as its
  // length.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "night" / kParamFileName),
            std::uintmax_t{kParamFileSize});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kParamFileName));
}

TEST(ProgramSettings, CamparDatStaysInTheWorkingDirectoryFromAShell) {
  ScratchDir dir;
  const Outcome r = runUntilTerminated({"--simulate"}, offscreen());
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / kParamFileName),
            std::uintmax_t{kParamFileSize});
}

TEST(ProgramSettings, UserSettingsFolderIsMadeOnFirstUse) {
  ScratchDir dir;
  QProcessEnvironment env = offscreen();
  // Points into the scratch folder, which keeps the user's own settings out of the test. The
  // config folder is not created here, so the program has to make both levels.
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir.path() / "config").string()));
  const Outcome r = runUntilTerminated({"--simulate", "--user-settings"}, env);
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "config" / "astreval" / kParamFileName),
            std::uintmax_t{kParamFileSize});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kParamFileName));
}

TEST(ProgramSettings, AstrevalConfIsReadFromTheSettingsFolder) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "night");
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // program starts.
  std::ofstream(dir.path() / "night" / "astreval.conf") << "com9=/dev/ttyUSB0\n";
  const Outcome r = run({"--simulate", "--settings-dir=night"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.contains("night/astreval.conf: unknown key com9")) << r.err.toStdString();
}

// Where the guide log goes: a file per run in the working directory named after the
// program and its start time, the file asked for, none, or (when the place cannot be
// written) none with one line on standard error and the program running on.
struct LogPlace {
  const char* name;
  QStringList arguments;
  const char* expectedFile;  // a prefix of the one log file expected; nullptr: no log
  const char* errorText;     // on standard error; nullptr: nothing about the log
};

class ProgramGuideLog : public ::testing::TestWithParam<LogPlace> {};

TEST_P(ProgramGuideLog, GoesWhereTheLineSays) {
  const LogPlace& c = GetParam();
  ScratchDir dir;
  const Outcome r = runUntilTerminated(QStringList{"--simulate"} + c.arguments, offscreen());
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  std::vector<std::string> logs;
  // Searches subfolders too, so a log written in the wrong place is still found. Any file besides
  // campar.dat counts as a log, including one left behind by accident.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != kParamFileName && entry.is_regular_file()) logs.push_back(name);
  }
  if (c.expectedFile == nullptr) {
    // The message is evaluated only on failure, when logs has a first element.
    EXPECT_TRUE(logs.empty()) << logs.front();
  } else {
    // Stops the test here on a wrong count, since the lines below index logs[0].
    ASSERT_EQ(logs.size(), 1u);
    // Matches at position 0 only: a prefix is enough because the default name goes on with the
    // start time.
    EXPECT_EQ(logs[0].rfind(c.expectedFile, 0), 0u) << logs[0];
    std::ifstream log(dir.path() / logs[0]);
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(
        first.rfind("Astreval version " ASTREVAL_VERSION ", Log version 2.5. Log enabled at ", 0),
        0u)
        << first;
  }
  if (c.errorText == nullptr) {
    EXPECT_FALSE(r.err.contains("guide log")) << r.err.toStdString();
  } else {
    EXPECT_EQ(r.err.count(c.errorText), 1) << r.err.toStdString();
  }
}

// The last case names a folder that was never made, so the log can't be created, yet the run must
// still end with 0.
INSTANTIATE_TEST_SUITE_P(
    Places, ProgramGuideLog,
    ::testing::Values(LogPlace{"Default", {}, "astreval_GuideLog_", nullptr},
                      LogPlace{"Named", {"--guide-log=tonight.txt"}, "tonight.txt", nullptr},
                      LogPlace{"Refused", {"--no-guide-log"}, nullptr, nullptr},
                      LogPlace{"Unwritable",
                               {"--guide-log=missing/tonight.txt"},
                               nullptr,
                               "no guide log: cannot write missing/tonight.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
