// SPDX-License-Identifier: GPL-3.0-or-later
// What the guide log, the frame recorder and the replay say when they cannot do their
// work: one whole line each, through the error report they are given, named by its
// component, and nothing written anywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "record/frame_recorder.h"
#include "record/guide_log.h"
#include "record/replay_source.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;

// The text between the two is left open, as it can hold the system's own reason. An empty suffix
// matches any ending, so such a case checks only how the line starts.
struct Said {
  std::string prefix;  // the whole line starts with this
  std::string suffix;  // and ends with this
};

struct ErrorLineCase {
  const char* name;
  // Makes the part at an unusable place under dir, lets it try, and ends it.
  std::function<void(const ErrorReport& errors, const fs::path& dir)> run;
  // A function, because the table is built before the scratch folder exists and the expected lines
  // contain its path.
  std::function<Said(const fs::path& dir)> said;
};

// Nothing can be created below a regular file, whatever rights the user running the tests has, so
// this blocks a folder reliably.
void blockWithAFile(const fs::path& path) {
  std::ofstream(path) << "a file, not a folder";
}

// Each expected line starts with "night: ", the component of the report that the test body passes
// in; the two have to change together.
const ErrorLineCase kCases[] = {
    {"GuideLogInAMissingFolder",
     [](const ErrorReport& errors, const fs::path& dir) {
       GuideLog log((dir / "missing" / "night.txt").string(), "astreval", "1.10", errors);
       EXPECT_FALSE(log.isOpen());
     },
     [](const fs::path& dir) {
       return Said{
           "night: no guide log: cannot write " + (dir / "missing" / "night.txt").string() + " (",
           "); guiding goes on"};
     }},
    {"GuideLogHeldByAnother",
     [](const ErrorReport& errors, const fs::path& dir) {
       const std::string path = (dir / "night.txt").string();
       // This log must stay open while the second one tries the same path. Its report discards
       // what it is given, so only the second log's line is counted. A failed ASSERT leaves just
       // this lambda, and the test body goes on.
       GuideLog first(path, "astreval", "1.10", ErrorReport("first", [](const std::string&) {}));
       ASSERT_TRUE(first.isOpen());
       GuideLog second(path, "astreval", "1.10", errors);
       EXPECT_FALSE(second.isOpen());
     },
     [](const fs::path& dir) {
       return Said{"night: no guide log: " + (dir / "night.txt").string() +
                       " is written by another program (locked); guiding goes on",
                   ""};
     }},
    {"RecorderUnderAFile",
     [](const ErrorReport& errors, const fs::path& dir) {
       blockWithAFile(dir / "blocker");
       FrameRecorder recorder((dir / "blocker" / "frames").string(), "astreval", errors);
       EXPECT_FALSE(recorder.ok());
     },
     [](const fs::path& dir) {
       return Said{"night: frames not recorded in " + (dir / "blocker" / "frames").string() + ": ",
                   "; guiding goes on"};
     }},
    {"ReplayOfAnEmptyFolder",
     [](const ErrorReport& errors, const fs::path& dir) {
       fs::create_directory(dir / "empty");
       TestTickClock clock{0};
       ReplaySource replay((dir / "empty").string(), ReplaySource::Speed::Max, clock, errors);
       EXPECT_FALSE(replay.start());
     },
     [](const fs::path& dir) {
       // An existing but empty folder gives no system error, so the line ends with the path; the
       // missing folder below adds a colon and the system's message.
       return Said{"night: no recorded frames to replay in " + (dir / "empty").string(), ""};
     }},
    {"ReplayOfAMissingFolder",
     [](const ErrorReport& errors, const fs::path& dir) {
       TestTickClock clock{0};
       ReplaySource replay((dir / "gone").string(), ReplaySource::Speed::Max, clock, errors);
       EXPECT_FALSE(replay.start());
     },
     [](const fs::path& dir) {
       // The wording is taken from the standard library, so the check doesn't depend on how the
       // platform phrases the error.
       return Said{"night: no recorded frames to replay in " + (dir / "gone").string() + ": " +
                       std::make_error_code(std::errc::no_such_file_or_directory).message(),
                   ""};
     }},
};

class ErrorLines : public ::testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLines, OneWholeLineNamedByTheReportsComponent) {
  testing::ScratchDir dir;
  std::vector<std::string> lines;
  // The lambda holds a reference to lines, which is declared first and so outlives the report.
  const ErrorReport errors("night", [&lines](const std::string& line) { lines.push_back(line); });
  ::testing::internal::CaptureStderr();
  // Standard error is captured during this call only, so a message that bypasses the report shows
  // up in elsewhere.
  GetParam().run(errors, dir.path());
  const std::string elsewhere = ::testing::internal::GetCapturedStderr();

  const Said said = GetParam().said(dir.path());
  // Has to stop the test when it fails, because front() on an empty vector is undefined.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string& line = lines.front();
  // The report hands the callback a line without its newline; in the stream form below the newline
  // is part of the output.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.rfind(said.prefix, 0), 0u) << line;
  // Keeps the start and the end from overlapping, and the subtraction below from wrapping. With
  // the 18 characters of "); guiding goes on" and a line of 10, the position would be a huge
  // number and substr would throw.
  ASSERT_GE(line.size(), said.prefix.size() + said.suffix.size()) << line;
  EXPECT_EQ(line.substr(line.size() - said.suffix.size()), said.suffix) << line;
  EXPECT_EQ(elsewhere, "");
}

INSTANTIATE_TEST_SUITE_P(Parts, ErrorLines, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrorLineCase>& info) {
                           return std::string(info.param.name);
                         });

// The stream form, as the program builds it: the same line, "astreval: " first, with its
// newline, on the stream it names.
TEST(ErrorLinesOnAStream, TheProgramsStreamGetsTheWholeLine) {
  testing::ScratchDir dir;
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    // The replay and its report are gone before the stream is read, so anything they write while
    // ending is checked too.
    TestTickClock clock{0};
    ReplaySource replay((dir.path() / "gone").string(), ReplaySource::Speed::Max, clock,
                        ErrorReport("astreval", stream));
    EXPECT_FALSE(replay.start());
  }
  // C requires a repositioning between writing and reading the same stream, and the text has to be
  // read from its start.
  std::rewind(stream);
  std::string text;
  char buffer[256];
  // The buffer has no terminating zero, so the count from fread sets how much is appended; 0 ends
  // the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
    text.append(buffer, n);
  std::fclose(stream);
  // Compares the whole stream, so a second line or a missing newline fails as well.
  EXPECT_EQ(text, "astreval: no recorded frames to replay in " + (dir.path() / "gone").string() +
                      ": " + std::make_error_code(std::errc::no_such_file_or_directory).message() +
                      "\n");
}

}  // namespace
}  // namespace astreval
