// SPDX-License-Identifier: GPL-3.0-or-later
// The program's files against what else may stand at their names or write beside them: a
// FIFO as the guide log, a second program on the same log or record folder, a start from
// the menu. Each program is started and ended by the test, by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guiding/param_file.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a program that hangs never gets there.
constexpr auto kBound = 30s;
const std::vector<std::string> kOffscreen{"QT_QPA_PLATFORM=offscreen"};

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process ignores the signal, from its /proc status.
bool ignores(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key, mask;
  while (status >> key) {
    if (key == "SigIgn:" && status >> mask)
      return (std::stoull(mask, nullptr, 16) >> (signo - 1)) & 1u;
  }
  return false;
}

bool waitForContent(const fs::path& path, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Every program starts with SIGPIPE as a shell leaves it, whatever this test program's is:
// what the program ignores, it ignores by itself.
class WritersProgram : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }
  ScratchDir dir;

 private:
  void (*previous_)(int) = SIG_DFL;
};

// A FIFO as the guide log, with a reader that goes away or none at all: refused in one
// line, without waiting for a reader; the program runs, ignores SIGPIPE, and on SIGTERM
// ends and writes campar.dat.
class FifoGuideLog : public WritersProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(FifoGuideLog, IsRefusedAndTheProgramRunsAndSavesOnSigterm) {
  const bool withReader = GetParam();
  const fs::path fifo = dir.path() / "g.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int reader = -1;
  if (withReader) {
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  ChildProcess program(astrevalProgram(), {"--simulate", "--guide-log=g.txt"}, dir.path(),
                       kOffscreen);
  ASSERT_TRUE(program.waitForError("no guide log: cannot write g.txt (a FIFO", kBound))
      << program.errorText();
  EXPECT_TRUE(ignores(program.pid(), SIGPIPE));
  if (reader >= 0) {
    ::close(reader);  // the reader goes away
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(program.running());
  program.signal(SIGTERM);
  const auto status = program.waitFor(kBound);
  ASSERT_TRUE(status.has_value()) << "still running " << kBound.count() << " s after SIGTERM";
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(fs::file_size(dir.path() / kParamFileName), std::uintmax_t{kParamFileSize});
  const std::string& errors = program.errorText();
  std::size_t lines = 0;
  for (std::size_t at = errors.find("guide log"); at != std::string::npos;
       at = errors.find("guide log", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << errors;
}

INSTANTIATE_TEST_SUITE_P(Readers, FifoGuideLog, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ReaderGoesAway" : "NoReader");
});

// Two programs given the same --guide-log (each with its own settings folder, so both
// run): the second says so in one line, and the first one's log stays byte for byte.
TEST_F(WritersProgram, ASecondProgramOnTheSameGuideLogLeavesItAlone) {
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  const fs::path log = dir.path() / "g.txt";
  ChildProcess first(astrevalProgram(), {"--simulate", "--settings-dir=a", "--guide-log=g.txt"},
                     dir.path(), kOffscreen);
  ASSERT_TRUE(waitForContent(log, kBound)) << first.errorText();
  const std::string before = contentOf(log);
  ASSERT_EQ(before.rfind("Astreval version ", 0), 0u) << before;
  ChildProcess second(astrevalProgram(), {"--simulate", "--settings-dir=b", "--guide-log=g.txt"},
                      dir.path(), kOffscreen);
  ASSERT_TRUE(second.waitForError(
      "astreval: no guide log: g.txt is written by another program (locked); guiding goes on\n",
      kBound))
      << second.errorText();
  EXPECT_EQ(contentOf(log), before);
  for (ChildProcess* p : {&second, &first}) {
    p->signal(SIGTERM);
    const auto status = p->waitFor(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p->errorText();
  }
  EXPECT_EQ(contentOf(log), before);
}

// Two programs recording into one folder: the second says so in one line and records
// nothing; the first goes on.
TEST_F(WritersProgram, ASecondProgramOnTheSameRecordFolderRecordsNothing) {
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  ChildProcess first(astrevalProgram(),
                     {"--simulate", "--settings-dir=a", "--no-guide-log", "--record=frames"},
                     dir.path(), kOffscreen);
  ASSERT_TRUE(waitForContent(dir.path() / "frames" / "frame_0000001.fits", kBound))
      << first.errorText();
  ChildProcess second(astrevalProgram(),
                      {"--simulate", "--settings-dir=b", "--no-guide-log", "--record=frames"},
                      dir.path(), kOffscreen);
  ASSERT_TRUE(
      second.waitForError("astreval: frames not recorded in frames: another program "
                          "records there (lock frames/astreval-recording.lock); "
                          "guiding goes on\n",
                          kBound))
      << second.errorText();
  for (ChildProcess* p : {&second, &first}) {
    p->signal(SIGTERM);
    const auto status = p->waitFor(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p->errorText();
  }
  EXPECT_EQ(second.errorText().find("frames were not recorded"), std::string::npos);
}

// Started as the menu starts it (--user-settings, in the home folder): a run that never
// tracks leaves no guide log, in the home folder or in the state folder.
TEST_F(WritersProgram, AMenuStartThatNeverTracksLeavesNoLog) {
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  ChildProcess program(astrevalProgram(), {"--simulate", "--user-settings"}, home,
                       {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(),
                        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                        "XDG_STATE_HOME=" + (dir.path() / "state").string()});
  // campar.dat's folder is made at the start, before any log would be.
  const fs::path settings = dir.path() / "config" / "astreval";
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!fs::exists(settings) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);  // the first ticks
  program.signal(SIGTERM);
  const auto status = program.waitFor(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(fs::file_size(settings / kParamFileName), std::uintmax_t{kParamFileSize});
  std::vector<std::string> logs;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename().string().find("GuideLog") != std::string::npos)
      logs.push_back(entry.path().string());
  }
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

}  // namespace
}  // namespace astreval::testing
