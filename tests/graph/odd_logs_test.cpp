// SPDX-License-Identifier: GPL-3.0-or-later
// astreval-graph on odd and hostile files, and run as a user runs it without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "graph/guide_log_reader.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;

const char* const kHeader = "Test writer version 1, Log version 2.5. Log enabled at 2026-12-23\n";
// Two guided rows, hence the 2 points expected of the files that read.
const char* const kRun =
    "Guiding Begins at 2026-12-23 20:00:00\n"
    "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,ErrorCode\n"
    "1,1.0,\"Mount\",0,0,0.5,-0.25,0\n"
    "2,2.0,\"Mount\",0,0,0.75,-0.5,0\n"
    "Guiding Ends at 2026-12-23 20:00:03\n";

// Binary mode passes bytes such as '\r' and '\0' as given, and the temporary stream closes at the
// end of the statement, so the file is complete before the next step uses it.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The files the table names, made in the scratch folder.
void makeFiles(const fs::path& dir) {
  write(dir / "good.txt", std::string(kHeader) + kRun);
  std::string crlf;
  for (const char c : std::string(kHeader) + kRun) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write(dir / "crlf.txt", crlf);
  write(dir / "ekos.txt", std::string("KStars version 3.6.9. PHD2 log version 2.5. Log enabled at "
                                      "2026-12-23 20:00:00\n") +
                              kRun);
  // A line at the bound is read; one byte more is refused, by its number.
  write(dir / "at_bound.txt",
        std::string(kHeader) + "INFO: " + std::string(kLongestLogLine - 6, 'x') + "\n" + kRun);
  write(dir / "too_long.txt",
        std::string(kHeader) + "\nINFO: " + std::string(kLongestLogLine - 5, 'x') + "\n" + kRun);
  write(dir / "no_newline.txt",
        std::string(kHeader) + kRun + std::string(kLongestLogLine + 10, '\0'));
  write(dir / "header_only.txt", kHeader);
  // A run whose two rows both give no point, one a DROP row, the other with a nan distance.
  // header_only.txt has no run at all, and the program words the two failures differently.
  write(dir / "all_dropped.txt", std::string(kHeader) +
                                     "Guiding Begins at 2026-12-23 20:00:00\n"
                                     "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance\n"
                                     "1,1.0,\"DROP\",,,,,1,\"Star lost\"\n"
                                     "2,2.0,\"Mount\",0,0,nan,1\n");
  write(dir / "notes.txt", "shopping list\n");
  write(dir / "empty.txt", "");
  // Opening a FIFO to read normally waits for a writer, and this one has none, so a reader that
  // simply opened it would hang. ASSERT_EQ returns from the function it stands in, so makeFiles
  // has to be void.
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.txt");
  // Reading /dev/zero never comes to an end. Together with link.txt, which must read, this shows
  // that a link is judged by what it points to.
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  fs::create_symlink("good.txt", dir / "link.txt");
}

// One odd file: what the reader makes of it.
struct OddFile {
  const char* name;
  const char* file;
  const char* error;  // a part of the error; "" when the file reads
  std::size_t points;
};

class OddLogFiles : public ::testing::TestWithParam<OddFile> {};

TEST_P(OddLogFiles, ReadOrRefusedWithAReason) {
  const OddFile& c = GetParam();
  ScratchDir dir;
  makeFiles(dir.path());
  // The bare name is looked up in the working directory, so the test counts on ScratchDir having
  // made its folder the current one.
  const GuideLogFile log = readGuideLog(c.file);
  if (*c.error == '\0') {
    EXPECT_TRUE(log.error.isEmpty()) << log.error.toStdString();
  } else {
    EXPECT_TRUE(log.error.contains(c.file)) << log.error.toStdString();
    EXPECT_TRUE(log.error.contains(c.error)) << log.error.toStdString();
  }
  // Checked for refused files too: no_newline.txt holds a good run of 2 points ahead of its
  // overlong line, yet 0 are expected, so a refusal leaves no half-read log.
  EXPECT_EQ(pointCount(log.runs), c.points);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddLogFiles,
    ::testing::Values(
        OddFile{"Good", "good.txt", "", 2}, OddFile{"WindowsLineEnds", "crlf.txt", "", 2},
        OddFile{"Ekos", "ekos.txt", "", 2}, OddFile{"LineAtTheBound", "at_bound.txt", "", 2},
        OddFile{"LineOverTheBound", "too_long.txt", "line 3 is longer than 65536 bytes", 0},
        OddFile{"ZerosWithoutAnEnd", "no_newline.txt", "line 7 is longer than 65536 bytes", 0},
        OddFile{"NotALog", "notes.txt", "is not a guide log", 0},
        OddFile{"Empty", "empty.txt", "is not a guide log", 0},
        OddFile{"Fifo", "fifo.txt", "it is a FIFO", 0},
        OddFile{"Folder", "folder.txt", "it is a folder", 0},
        OddFile{"LinkToDevZero", "zero.txt", "it is a device", 0},
        OddFile{"LinkToALog", "link.txt", "", 2},
        OddFile{"Missing", "missing.txt", "No such file", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The values read through "\r\n" are those read through "\n".
TEST(OddLogFiles, WindowsLineEndsReadTheSameNumbers) {
  ScratchDir dir;
  makeFiles(dir.path());
  const GuideLogFile unix = readGuideLog("good.txt"), windows = readGuideLog("crlf.txt");
  // The two asserts guard the indexing of runs[0] and points[1] below.
  ASSERT_EQ(windows.runs.size(), 1u);
  ASSERT_EQ(windows.runs[0].points.size(), 2u);
  // The start time is the last thing on its line, where a leftover '\r' would cling.
  EXPECT_EQ(windows.runs[0].begins, unix.runs[0].begins);
  EXPECT_DOUBLE_EQ(windows.runs[0].points[1].ra, 0.75);
  EXPECT_DOUBLE_EQ(windows.runs[0].points[1].dec, -0.5);
  EXPECT_EQ(windows.program, unix.program);
}

// The program without any display: no QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY.
QProcessEnvironment noDisplay() {
  // A copy of the tester's own environment, less the three variables, so the cases run alike on a
  // desktop and on a machine without a screen.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  return env;
}

struct ProgramRun {
  const char* name;
  QStringList arguments;
  // 0 on success, 2 for a wrong command line, 1 when the log, the picture or the display fails.
  int status;
  const char* out;  // a part of standard output, or ""
  const char* err;  // a part of standard error, or ""
};

class GraphWithoutDisplay : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(GraphWithoutDisplay, EndsWithItsStatusAndOneLine) {
  const ProgramRun& c = GetParam();
  ScratchDir dir;
  makeFiles(dir.path());
  QProcess graph;
  graph.setProcessEnvironment(noDisplay());
  graph.start(ASTREVAL_GRAPH_PROGRAM, c.arguments);
  // A FIFO or a device must not hold it: this only bounds a failing test.
  ASSERT_TRUE(graph.waitForFinished(60000)) << "still running";
  const QString out = graph.readAllStandardOutput(), err = graph.readAllStandardError();
  // Asserted before the exit code, which means nothing after a crash or an abort.
  ASSERT_EQ(graph.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(graph.exitCode(), c.status) << err.toStdString();
  EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
  EXPECT_TRUE(err.contains(c.err)) << err.toStdString();
  // One line of its own when it fails (Qt may add its own warnings once it has started).
  const QRegularExpression ours("^astreval-graph: ", QRegularExpression::MultilineOption);
  if (c.status != 0) {
    EXPECT_EQ(err.count(ours), 1) << err.toStdString();
  }
  // In the help cases this keeps the text within 80 characters a line; empty output splits into
  // one empty line and passes.
  for (const QString& line : out.split('\n')) EXPECT_LE(line.size(), 80) << line.toStdString();
}

// WindowWithoutDisplay and PngOffScreen run in the same environment: a readable log needs a
// display only when no --png is given. UnwritablePicture aims the picture at folder.txt, which is
// a folder and so cannot be opened for writing, whatever the user's rights.
INSTANTIATE_TEST_SUITE_P(
    Lines, GraphWithoutDisplay,
    ::testing::Values(
        ProgramRun{"Help", {"--help"}, 0, "Usage: astreval-graph [options] LOG", ""},
        ProgramRun{"ShortHelp", {"-h"}, 0, "--version", ""},
        ProgramRun{"Version", {"--version"}, 0, "astreval-graph 1.", ""},
        ProgramRun{"UnknownOption", {"--colour=red", "good.txt"}, 2, "", "Unknown option 'colour'"},
        ProgramRun{"ValueMissing", {"good.txt", "--png"}, 2, "", "Missing value after '--png'"},
        ProgramRun{"NoLog", {}, 2, "", "give one guide log"},
        ProgramRun{"TwoLogs", {"good.txt", "ekos.txt"}, 2, "", "give one guide log"},
        ProgramRun{
            "BadUnits", {"--units=furlongs", "good.txt"}, 2, "", "--units takes px or arcsec"},
        ProgramRun{"BadSize", {"--size=10x10", "good.txt"}, 2, "", "--size takes WIDTHxHEIGHT"},
        ProgramRun{"MissingFile", {"missing.txt"}, 1, "", "cannot read missing.txt"},
        ProgramRun{"NotALog", {"notes.txt"}, 1, "", "notes.txt is not a guide log"},
        ProgramRun{"NoRun", {"--png=out.png", "header_only.txt"}, 1, "", "holds no tracking run"},
        ProgramRun{"NoReadableRow",
                   {"--png=out.png", "all_dropped.txt"},
                   1,
                   "",
                   "holds no guided frame that can be read (1 tracking run, 2 rows"},
        ProgramRun{"LongLine", {"too_long.txt"}, 1, "", "line 3 is longer than 65536 bytes"},
        ProgramRun{"Fifo", {"--png=out.png", "fifo.txt"}, 1, "", "it is a FIFO"},
        ProgramRun{"Folder", {"folder.txt"}, 1, "", "it is a folder"},
        ProgramRun{"LinkToDevZero", {"--png=out.png", "zero.txt"}, 1, "", "it is a device"},
        ProgramRun{"WindowWithoutDisplay", {"good.txt"}, 1, "", "no display"},
        ProgramRun{"PngOffScreen", {"--png=out.png", "ekos.txt"}, 0, "", ""},
        ProgramRun{"UnwritablePicture", {"--png=folder.txt", "good.txt"}, 1, "", "cannot write"}),
    [](const auto& info) { return std::string(info.param.name); });

// A DISPLAY naming no X server: one line and status 1, not Qt's abort.
TEST(GraphWithoutDisplay, ADisplayThatDoesNotAnswerIsOneLine) {
  ScratchDir dir;
  makeFiles(dir.path());
  // A local X server on display N keeps its socket at XN in that folder, so the first number
  // without one is taken: if X397 exists, 398 is tried next.
  int number = 397;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  QProcessEnvironment env = noDisplay();
  env.insert("DISPLAY", QString(":%1").arg(number));
  QProcess graph;
  graph.setProcessEnvironment(env);
  graph.start(ASTREVAL_GRAPH_PROGRAM, {"good.txt"});
  ASSERT_TRUE(graph.waitForFinished(60000)) << "still running";
  const QString err = graph.readAllStandardError();
  ASSERT_EQ(graph.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(graph.exitCode(), 1);
  EXPECT_TRUE(err.startsWith(QString("astreval-graph: no display: Qt could not open one "
                                     "(DISPLAY=:%1,")
                                 .arg(number)))
      << err.toStdString();
  // Stricter than the table's test: the whole of standard error is one line, with no warning from
  // Qt beside it.
  EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
}

}  // namespace
}  // namespace astreval::testing
