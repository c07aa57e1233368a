// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_server.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a program that hangs never gets there.
constexpr auto kEndBound = 30s;
constexpr auto kStartBound = 30s;
// The first tick comes 500 ms after start-up and opens its box.
constexpr auto kPastFirstTick = 1500ms;

const std::vector<std::string> kOffscreen{"QT_QPA_PLATFORM=offscreen"};

// Every COM port on the test's pseudo-terminal, and no camera: the first tick opens the
// "Pas de caméra" box.
std::vector<std::string> quietPorts(const PtyPair& line) {
  std::vector<std::string> arguments{"--parport=/nonexistent/parport"};
  for (int port = 1; port <= 4; ++port)
    arguments.push_back("--com" + std::to_string(port) + "=" + line.slavePath());
  return arguments;
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return fs::exists(path);
}

struct Ending {
  const char* name;
  int signo;
};

void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

class SignalEnds : public ::testing::TestWithParam<Ending> {
 protected:
  ScratchDir folder;
};

// No campar.dat in the folder: the file that is there afterwards is the one written on
// the way out. The default port is COM3, and no device stands behind it, so the start-up
// box "Port COM3 non disponible" is open when the signal comes.
TEST_P(SignalEnds, TheProgramWhileTheStartUpPortBoxIsOpen) {
  ChildProcess program(astrevalProgram(), {"--com3=/nonexistent/ttyS2"}, folder.path(), kOffscreen);
  ASSERT_TRUE(program.waitForError("COM3 is not available", kStartBound)) << program.errorText();
  program.signal(GetParam().signo);
  const auto status = program.waitFor(kEndBound);
  ASSERT_TRUE(status.has_value()) << "still running " << kEndBound.count() << " s after the signal";
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(fs::file_size(folder.path() / "campar.dat"), 38u);
  // The reason is there for whoever mends it: the device and the system's words.
  EXPECT_NE(program.errorText().find("/nonexistent/ttyS2: open: No such file or directory"),
            std::string::npos)
      << program.errorText();
}

// The first tick's box ("Pas de caméra") is open, or the main loop runs.
TEST_P(SignalEnds, TheProgramAfterTheFirstTick) {
  PtyPair line;
  ChildProcess program(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
  ASSERT_TRUE(waitForFile(folder.path() / "astreval.lock", kStartBound)) << program.errorText();
  std::this_thread::sleep_for(kPastFirstTick);
  ASSERT_TRUE(program.running()) << program.errorText();
  program.signal(GetParam().signo);
  const auto status = program.waitFor(kEndBound);
  ASSERT_TRUE(status.has_value()) << "still running " << kEndBound.count() << " s after the signal";
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(fs::file_size(folder.path() / "campar.dat"), 38u);
  EXPECT_FALSE(fs::exists(folder.path() / "astreval.lock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnds,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save that fails is said on standard error, with the reason, even on a signal.
TEST(Shutdown, AFailedSaveIsSaidOnStandardError) {
  ScratchDir folder;
  fs::create_directory(folder.path() / "campar.dat");
  PtyPair line;
  ChildProcess program(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
  ASSERT_TRUE(waitForFile(folder.path() / "astreval.lock", kStartBound)) << program.errorText();
  program.signal(SIGTERM);
  ASSERT_TRUE(program.waitFor(kEndBound).has_value());
  EXPECT_NE(program.errorText().find("the guiding parameters were not saved (campar.dat"),
            std::string::npos)
      << program.errorText();
}

// Two programs in one folder would each write campar.dat from their own values: the
// second one says so and does not start; one given another folder starts.
TEST(InstanceLock, ASecondProgramInTheSameFolderDoesNotStart) {
  ScratchDir folder;
  PtyPair line;
  ChildProcess first(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
  ASSERT_TRUE(waitForFile(folder.path() / "astreval.lock", kStartBound)) << first.errorText();

  {
    ChildProcess second(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
    ASSERT_TRUE(second.waitForError("another Astreval", kStartBound)) << second.errorText();
    EXPECT_NE(second.errorText().find("process " + std::to_string(first.pid())), std::string::npos)
        << second.errorText();
    second.signal(SIGTERM);  // its box goes, and nothing else opens
    const auto status = second.waitFor(kEndBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }
  EXPECT_FALSE(fs::exists(folder.path() / "campar.dat")) << "the second program saved";
  EXPECT_TRUE(first.running());

  // Started from the same folder, but told to keep its settings in another.
  ScratchDir otherFolder;
  std::vector<std::string> arguments = quietPorts(line);
  arguments.push_back("--settings-dir=" + otherFolder.path().string());
  ChildProcess elsewhere(astrevalProgram(), arguments, folder.path(), kOffscreen);
  ASSERT_TRUE(waitForFile(otherFolder.path() / "astreval.lock", kStartBound))
      << elsewhere.errorText();
  elsewhere.signal(SIGTERM);
  EXPECT_EQ(elsewhere.waitFor(kEndBound), 0) << elsewhere.errorText();
  EXPECT_TRUE(fs::exists(otherFolder.path() / "campar.dat"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.waitFor(kEndBound), 0);
}

// A program that was killed leaves its lock behind; the next one takes it over.
TEST(InstanceLock, TheLockOfAKilledProgramIsTakenOver) {
  ScratchDir folder;
  PtyPair line;
  {
    ChildProcess killed(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
    ASSERT_TRUE(waitForFile(folder.path() / "astreval.lock", kStartBound));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.waitFor(kEndBound).has_value());
  }
  ASSERT_TRUE(fs::exists(folder.path() / "astreval.lock"));
  ChildProcess next(astrevalProgram(), quietPorts(line), folder.path(), kOffscreen);
  std::this_thread::sleep_for(kPastFirstTick);
  EXPECT_TRUE(next.running()) << next.errorText();
  next.signal(SIGTERM);
  EXPECT_EQ(next.waitFor(kEndBound), 0) << next.errorText();
  EXPECT_EQ(next.errorText().find("another Astreval"), std::string::npos) << next.errorText();
}

// Qt ends the program at once when its X server goes away; campar.dat is written all the
// same.
TEST(Shutdown, TheDisplayGoingAwaySavesTheSettings) {
  XServer display(false);
  if (!display.ok()) GTEST_FAIL() << display.why();
  ScratchDir folder;
  PtyPair line;
  ChildProcess program(astrevalProgram(), quietPorts(line), folder.path(),
                       {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()});
  ASSERT_TRUE(waitForFile(folder.path() / "astreval.lock", kStartBound)) << program.errorText();
  std::this_thread::sleep_for(kPastFirstTick);
  ASSERT_TRUE(program.running()) << program.errorText();
  ASSERT_FALSE(fs::exists(folder.path() / "campar.dat"));
  display.stop();
  ASSERT_TRUE(program.waitFor(kEndBound).has_value()) << program.errorText();
  EXPECT_EQ(fs::file_size(folder.path() / "campar.dat"), 38u) << program.errorText();
}

}  // namespace
}  // namespace astreval::testing

namespace astreval::testing {
namespace {

// A tool run on the test's display (xdotool, wmctrl); its exit status, -1 when it hangs.
int runOn(const XServer& display, const std::string& program,
          const std::vector<std::string>& arguments) {
  ChildProcess tool(program, arguments, fs::current_path(), {"DISPLAY=" + display.display()});
  return tool.waitFor(kEndBound).value_or(-1);
}

bool windowShown(const XServer& display, const std::string& caption) {
  return runOn(display, "/usr/bin/xdotool", {"search", "--name", "^" + caption + "$"}) == 0;
}

bool waitForWindow(const XServer& display, const std::string& caption) {
  for (auto end = std::chrono::steady_clock::now() + kStartBound;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (windowShown(display, caption)) return true;
  }
  return false;
}

// Closes the window as its close button does, until it is gone.
bool closeWindow(const XServer& display, const std::string& caption) {
  for (auto end = std::chrono::steady_clock::now() + kEndBound;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    if (!windowShown(display, caption)) return true;
    runOn(display, "/usr/bin/wmctrl", {"-c", caption});
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The user closes the window and campar.dat cannot be written: the line says so, and the
// box too. The display goes away while that box is open, and Qt ends the program there:
// the save that failed on the close is not tried and told a second time.
TEST(Shutdown, AFailedSaveOnCloseIsSaidOnceWhenTheDisplayGoesAfterIt) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/wmctrl"})
    if (!fs::exists(tool)) GTEST_FAIL() << tool << " is missing (scripts/install-deps --tests)";
  XServer display(true);
  if (!display.ok()) GTEST_FAIL() << display.why();
  ScratchDir folder;
  fs::create_directory(folder.path() / "campar.dat");
  ChildProcess program(astrevalProgram(), {"--simulate", "--no-guide-log"}, folder.path(),
                       {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()});
  ASSERT_TRUE(waitForWindow(display, "Quickcam sur LPT1")) << program.errorText();
  ASSERT_TRUE(closeWindow(display, "Quickcam sur LPT1")) << program.errorText();
  ASSERT_EQ(runOn(display, "/usr/bin/wmctrl", {"-c", "Astreval ver 1.10"}), 0);
  ASSERT_TRUE(waitForWindow(display, "Erreur")) << program.errorText();  // the save's box
  display.stop();
  ASSERT_TRUE(program.waitFor(kEndBound).has_value()) << program.errorText();
  EXPECT_EQ(occurrences(program.errorText(), "the guiding parameters were not saved"), 1u)
      << program.errorText();
}

}  // namespace
}  // namespace astreval::testing
