// SPDX-License-Identifier: GPL-3.0-or-later
// A second start in the folder of a program that runs, and a start where a lock was left
// behind: what each leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guiding/param_file.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_server.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a program that hangs never gets there.
constexpr auto kBound = 60s;

const std::vector<std::string> kOffscreen{"QT_QPA_PLATFORM=offscreen"};

std::string contentOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The guide log's rows: the lines after a column line that start with a frame number.
int rowsOf(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  bool inBlock = false;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Frame,", 0) == 0) inBlock = true;
    if (inBlock && !line.empty() && line[0] >= '0' && line[0] <= '9') ++rows;
  }
  return rows;
}

bool waitForRows(const fs::path& log, int rows) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (rowsOf(contentOf(log)) >= rows) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// xdotool on the test's display; its exit status.
int xdotool(const XServer& display, const std::vector<std::string>& arguments) {
  ChildProcess tool("/usr/bin/xdotool", arguments, fs::current_path(),
                    {"DISPLAY=" + display.display()});
  return tool.waitFor(kBound).value_or(-1);
}

bool waitForWindow(const XServer& display, const std::string& caption) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (xdotool(display, {"search", "--name", "^" + caption + "$"}) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What a second start is given, and what the folder holds for it beyond the first
// program's files.
struct SecondStart {
  const char* name;
  std::vector<std::string> arguments;
  const char* conf;  // astreval.conf's text for this start; nullptr: none
};

// The first program tracks on the simulator, its guide log named g.txt; every second
// start in the same folder is refused, and the first program's log goes on as if none had
// been tried: the bytes it had are the first bytes it has, and the refused starts leave no
// file of their own (no log, no recording folder).
TEST(SecondStart, LeavesTheRunningProgramsFilesAsTheyWere) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_FAIL() << "xdotool is missing (scripts/install-deps)";
  XServer display(false);
  if (!display.ok()) GTEST_FAIL() << display.why();
  ScratchDir folder;
  const fs::path log = folder.path() / "g.txt";
  ChildProcess first(astrevalProgram(), {"--simulate", "--guide-log=g.txt"}, folder.path(),
                     {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()});
  // Without a window manager the main window stands at ((1280 - 640) / 2, (1024 - 486) / 2);
  // the simulated star at (160, 120) of the image, the camera view at (2, 2) in the window,
  // "Track" at (49, 362).
  ASSERT_TRUE(waitForWindow(display, "Quickcam sur LPT1")) << first.errorText();
  ASSERT_EQ(xdotool(display, {"key", "Return"}), 0);
  ASSERT_EQ(xdotool(display, {"mousemove", "482", "391", "click", "1"}), 0);
  std::this_thread::sleep_for(2s);  // a frame or two measures the star there
  ASSERT_EQ(xdotool(display, {"mousemove", "369", "631", "click", "1"}), 0);
  ASSERT_TRUE(waitForRows(log, 5)) << first.errorText() << contentOf(log);

  const std::string before = contentOf(log);
  const std::set<std::string> running = namesIn(folder.path());
  ASSERT_EQ(running, (std::set<std::string>{"g.txt", kInstanceLockName})) << before;

  const std::vector<SecondStart> starts = {
      {"SameLogOnTheCommandLine", {"--guide-log=g.txt"}, nullptr},
      {"SameLogInAstrevalConf", {}, "guide-log=g.txt\n"},
      {"DefaultLogName", {}, nullptr},
      {"Recording", {"--record=frames"}, nullptr},
  };
  for (const SecondStart& start : starts) {
    SCOPED_TRACE(start.name);
    if (start.conf) std::ofstream(folder.path() / "astreval.conf") << start.conf;
    std::vector<std::string> arguments{"--simulate"};
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
    ChildProcess second(astrevalProgram(), arguments, folder.path(), kOffscreen);
    EXPECT_TRUE(second.waitForError("another Astreval", kBound)) << second.errorText();
    second.signal(SIGTERM);  // its box goes
    EXPECT_EQ(second.waitFor(kBound), 1) << second.errorText();
    fs::remove(folder.path() / "astreval.conf");
    EXPECT_EQ(namesIn(folder.path()), running);
  }

  // The first program is still guiding and writing: it adds rows after the bytes it had.
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (fs::file_size(log) < before.size() + 200 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitFor(kBound), 0) << first.errorText();
  const std::string after = contentOf(log);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before) << "the log was rewritten under its program";
  EXPECT_EQ(after.find('\0'), std::string::npos) << "the log holds NUL bytes";
  EXPECT_EQ(fs::file_size(folder.path() / kParamFileName), std::uintmax_t{kParamFileSize});
}

// A lock left where the program starts: taken over when it names no live Astreval, left
// alone (and never waited on) when it is not a file; the program runs either way, says
// so in one line, and ends on SIGTERM with campar.dat written.
struct LeftLock {
  const char* name;
  void (*make)(const fs::path& lock);
  const char* says;
};

void PrintTo(const LeftLock& c, std::ostream* os) {
  *os << c.name;
}

class StartWithALockLeft : public ::testing::TestWithParam<LeftLock> {};

TEST_P(StartWithALockLeft, RunsAndSaysSo) {
  ScratchDir folder;
  const fs::path lock = folder.path() / kInstanceLockName;
  GetParam().make(lock);
  ChildProcess program(astrevalProgram(), {"--simulate", "--no-guide-log"}, folder.path(),
                       kOffscreen);
  ASSERT_TRUE(program.waitForError(GetParam().says, kBound)) << program.errorText();
  EXPECT_EQ(program.errorText().find("another Astreval ("), std::string::npos)
      << program.errorText();
  program.signal(SIGTERM);
  ASSERT_EQ(program.waitFor(kBound), 0) << program.errorText();
  EXPECT_EQ(fs::file_size(folder.path() / kParamFileName), std::uintmax_t{kParamFileSize});
}

INSTANTIATE_TEST_SUITE_P(
    Locks, StartWithALockLeft,
    ::testing::Values(
        LeftLock{"Empty", [](const fs::path& l) { std::ofstream{l}; },
                 "was left behind (it was empty): taken over"},
        LeftLock{"DanglingLink",
                 [](const fs::path& l) { fs::create_symlink(l.parent_path() / "gone", l); },
                 "was left behind (it was a symbolic link to nowhere): taken over"},
        LeftLock{"Fifo", [](const fs::path& l) { ::mkfifo(l.c_str(), 0644); },
                 "is a FIFO, not a regular file"},
        LeftLock{"LinkToDevZero", [](const fs::path& l) { fs::create_symlink("/dev/zero", l); },
                 "is a symbolic link, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval::testing
