// SPDX-License-Identifier: GPL-3.0-or-later
// The program under a French locale, as its users run it: whatever decimal separator the
// locale has, every number it writes (guide log, FITS cards, standard error) is the C
// locale's, and astreval.conf is read as under any other.
// The locale is made for the test with localedef, so it needs no root and no locale
// installed beforehand; the program runs on an X server of the test's own, where xdotool
// presses its buttons as a user would.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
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
#include "tests/support/x_server.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScratchDir;
using testing::XServer;

constexpr const char* kLocale = "fr_FR.UTF-8";

struct Ran {
  bool finished = false;
  int status = -1;
  QString out;
  QString err;
};

Ran runTool(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.start(program, arguments);
  Ran r;
  if (!tool.waitForFinished(120'000)) {
    tool.kill();
    tool.waitForFinished();
    return r;
  }
  r.finished = tool.exitStatus() == QProcess::NormalExit;
  r.status = tool.exitCode();
  r.out = QString::fromUtf8(tool.readAllStandardOutput());
  r.err = QString::fromUtf8(tool.readAllStandardError());
  return r;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// fr_FR.UTF-8 compiled into folder/fr_FR.UTF-8 from the C library's locale sources (the
// "locales" package); empty, or why it could not be made.
QString makeCommaLocale(const std::filesystem::path& folder) {
  const QString sources = "/usr/share/i18n/locales/fr_FR";
  if (!std::filesystem::exists(sources.toStdString()))
    return sources + " is missing: install the locales package (scripts/install-deps --tests)";
  std::filesystem::create_directories(folder);
  const Ran made = runTool("localedef", {"-i", "fr_FR", "-f", "UTF-8",
                                         QString::fromStdString((folder / kLocale).string())});
  if (!made.finished || !std::filesystem::exists(folder / kLocale / "LC_NUMERIC"))
    return "localedef did not make " + QString(kLocale) + ": " + made.err;
  return {};
}

// The environment of a French user: every category from the locale just made.
std::vector<std::string> frenchUser(const std::filesystem::path& locales) {
  return {"LOCPATH=" + locales.string(), std::string("LANG=") + kLocale,
          std::string("LC_ALL=") + kLocale};
}

QProcessEnvironment withEntries(const std::vector<std::string>& entries) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    env.insert(QString::fromStdString(entry.substr(0, equals)),
               QString::fromStdString(entry.substr(equals + 1)));
  }
  return env;
}

// xdotool on the test's display; its standard output, trimmed.
QString xdotool(const XServer& x, const QStringList& arguments) {
  const Ran r = runTool("xdotool", arguments, withEntries({"DISPLAY=" + x.display()}));
  return r.out.trimmed();
}

// The first window whose name matches, once it exists (bounded); empty if none came.
QString waitForWindow(const XServer& x, const QString& name) {
  for (int i = 0; i < 600; ++i) {
    const QString found = xdotool(x, {"search", "--name", name}).section('\n', 0, 0);
    if (!found.isEmpty()) return found;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Return on the box until it has gone (bounded): a click on the main window before then
// would be refused by the box.
bool closeBox(const XServer& x, const QString& box) {
  for (int i = 0; i < 100; ++i) {
    xdotool(x, {"windowfocus", "--sync", box, "key", "Return"});
    for (int j = 0; j < 20; ++j) {
      if (xdotool(x, {"search", "--name", "^Quickcam sur LPT1$"}).isEmpty()) return true;
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

// Until the file holds at least rows lines containing what (bounded).
bool waitForLines(const std::filesystem::path& file, const std::string& what, int rows) {
  for (int i = 0; i < 600; ++i) {
    std::istringstream text(readAll(file));
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.find(what) != std::string::npos;
    if (n >= rows) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The guide log read by Python's csv module, a reader that is not ours: every row of a
// tracking run has the format's 18 fields, and each numeric field is a C-locale number.
// Prints "rows N" for N rows read, or what was wrong.
constexpr const char* kPythonReader = R"(
import csv, sys
numeric = [0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17]
rows = 0
inside = False
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("Frame,Time,"):
        inside = True
        continue
    if line.startswith("Guiding Ends"):
        inside = False
    if not inside or line.startswith("INFO:") or not line:
        continue
    fields = next(csv.reader([line]))
    if len(fields) not in (18, 19):
        sys.exit("%d fields in: %s" % (len(fields), line))
    for i in numeric:
        if fields[i] != "":
            float(fields[i])
    rows += 1
print("rows", rows)
)";

// A FITS header's cards that hold numbers: none may carry a decimal comma.
std::vector<std::string> numberCardsWithAComma(const std::string& fits) {
  std::vector<std::string> bad;
  for (std::size_t at = 0; at + 80 <= fits.size(); at += 80) {
    const std::string card = fits.substr(at, 80);
    if (card.rfind("END", 0) == 0 && card.find_first_not_of(' ', 3) == std::string::npos) break;
    if (card.compare(8, 2, "= ") != 0) continue;
    const std::string value = card.substr(10, card.find('/', 10) - 10);
    if (value.find('\'') == std::string::npos && value.find(',') != std::string::npos)
      bad.push_back(card);
  }
  return bad;
}

TEST(ProgramUnderACommaLocale, WritesAndReadsCNumbers) {
  ScratchDir dir;
  const std::filesystem::path locales = dir.path() / "locales";
  const QString why = makeCommaLocale(locales);
  ASSERT_TRUE(why.isEmpty()) << why.toStdString();
  // The locale really writes a comma: without one this test would prove nothing.
  const Ran point = runTool("locale", {"decimal_point"}, withEntries(frenchUser(locales)));
  ASSERT_EQ(point.out.trimmed(), ",") << point.err.toStdString();

  XServer x(false);
  ASSERT_TRUE(x.ok()) << x.why();
  std::ofstream(dir.path() / "astreval.conf") << "guide-log=nuit.txt\n";
  std::vector<std::string> env = frenchUser(locales);
  env.push_back("DISPLAY=" + x.display());
  env.push_back("QT_QPA_PLATFORM=xcb");
  ChildProcess program(testing::astrevalProgram(), {"--simulate", "--record=images"}, dir.path(),
                       env);

  // The first tick's box, then "Track" (the camera view at (2, 2) in the main window, the
  // button at (10, 340), 75 x 40, in the view) for a few guided frames, and "Track" again.
  const QString window = waitForWindow(x, "^Astreval ver");
  ASSERT_FALSE(window.isEmpty()) << program.errorText();
  const QString box = waitForWindow(x, "^Quickcam sur LPT1$");
  ASSERT_FALSE(box.isEmpty()) << program.errorText();
  ASSERT_TRUE(closeBox(x, box)) << program.errorText();
  xdotool(x, {"mousemove", "--window", window, "49", "362", "click", "1"});
  const std::filesystem::path log = dir.path() / "nuit.txt";  // from astreval.conf
  ASSERT_TRUE(waitForLines(log, "\"Mount\"", 8)) << readAll(log) << program.errorText();
  xdotool(x, {"mousemove", "--window", window, "49", "362", "click", "1"});
  ASSERT_TRUE(program.waitForError("tracking run of", 60s)) << program.errorText();
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor(60s), 0) << program.errorText();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / kParamFileName),
            std::uintmax_t{kParamFileSize});

  // The guide log: its header's figures and every row, read by a reader of its own.
  const std::string text = readAll(log);
  EXPECT_TRUE(QRegularExpression(
                  "\nPixel scale = \\d+\\.\\d{3} arc-sec/px, Binning = 1, Focal length = \\d+ mm\n")
                  .match(QString::fromStdString(text))
                  .hasMatch())
      << text;
  EXPECT_TRUE(QRegularExpression("\nRA Guide Speed = \\d+\\.\\d a-s/s, Dec Guide Speed = "
                                 "\\d+\\.\\d a-s/s\n")
                  .match(QString::fromStdString(text))
                  .hasMatch())
      << text;
  const Ran python =
      runTool("/usr/bin/python3", {"-c", kPythonReader, QString::fromStdString(log.string())});
  ASSERT_TRUE(python.finished);
  EXPECT_EQ(python.status, 0) << python.err.toStdString();
  const QRegularExpressionMatch rows =
      QRegularExpression("^rows (\\d+)$").match(python.out.trimmed());
  ASSERT_TRUE(rows.hasMatch()) << python.out.toStdString() << python.err.toStdString();
  EXPECT_GE(rows.captured(1).toInt(), 8);

  // Standard error's figures: the run's RMS line.
  EXPECT_TRUE(
      QRegularExpression("tracking run of \\d+ guided frames: RMS RA \\d+\\.\\d{3} px "
                         "\\(\\d+\\.\\d{2} arcsec\\), Dec \\d+\\.\\d{3} px \\(\\d+\\.\\d{2} "
                         "arcsec\\), total \\d+\\.\\d{3} px \\(\\d+\\.\\d{2} arcsec\\)")
          .match(QString::fromStdString(program.errorText()))
          .hasMatch())
      << program.errorText();

  // The recorded frames: the cards of every one, and fitsverify (not ours) on the last,
  // under the same locale.
  std::vector<std::filesystem::path> frames;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "images"))
    frames.push_back(entry.path());
  ASSERT_GE(frames.size(), 8u);
  std::sort(frames.begin(), frames.end());
  for (const std::filesystem::path& frame : frames) {
    const std::vector<std::string> bad = numberCardsWithAComma(readAll(frame));
    EXPECT_TRUE(bad.empty()) << frame << ": " << bad.front();
  }
  const Ran verified = runTool("fitsverify", {"-q", QString::fromStdString(frames.back().string())},
                               withEntries(frenchUser(locales)));
  EXPECT_TRUE(verified.out.startsWith("verification OK")) << verified.out.toStdString();
  const std::string exposure = readAll(frames.back());
  EXPECT_TRUE(QRegularExpression("EXPTIME = +\\d+\\.\\d+(E[-+]\\d+)? /")
                  .match(QString::fromStdString(exposure.substr(0, 2880)))
                  .hasMatch());
}

}  // namespace
}  // namespace astreval
