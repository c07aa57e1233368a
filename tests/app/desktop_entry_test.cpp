// SPDX-License-Identifier: GPL-3.0-or-later
// The menu entry against the program it starts: the window class it names is the one the
// program's windows carry, and its simulator action is a command line the program takes.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app/command_line.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_server.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the menu entry from the source tree and holds it against the parser and a running program.
// readEntry turns the file into nested maps; one test hands the words of the simulator action's
// Exec line to parseCommandLine, the other starts the program on an X server and compares its
// window class with StartupWMClass. The path comes from __FILE__, three parents up from this
// source, so moving the test to another depth breaks it.
const fs::path kEntry =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "astreval.desktop";

// group -> key -> value, as the desktop entry format has them (no locale folding).
using Entry = std::map<std::string, std::map<std::string, std::string>>;

// A file that cannot be opened gives an empty map, which the tests catch by asserting the "Desktop
// Entry" group first. A key repeated within a group keeps its last value.
Entry readEntry(const fs::path& path) {
  Entry entry;
  std::ifstream file(path);
  std::string line;
  std::string group;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first equals sign splits the line, so a value may hold more of them: "Exec=astreval
    // --a=b" gives the key "Exec" and the value "astreval --a=b".
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) entry[group][line.substr(0, equals)] = line.substr(equals + 1);
  }
  return entry;
}

TEST(DesktopEntry, HasASimulatorActionTheProgramUnderstands) {
  const Entry entry = readEntry(kEntry);
  ASSERT_TRUE(entry.count("Desktop Entry")) << kEntry;
  // A missing Actions key becomes an empty list, so the assertion below reports it where at()
  // would throw. Skipping empty parts lets the list end in a semicolon: "simulator;" gives one
  // action.
  const QStringList actions = QString::fromStdString(entry.at("Desktop Entry").count("Actions")
                                                         ? entry.at("Desktop Entry").at("Actions")
                                                         : "")
                                  .split(';', Qt::SkipEmptyParts);
  ASSERT_TRUE(actions.contains("simulator")) << actions.join(';').toStdString();
  ASSERT_TRUE(entry.count("Desktop Action simulator"));
  const auto& action = entry.at("Desktop Action simulator");
  ASSERT_TRUE(action.count("Name"));
  EXPECT_FALSE(action.at("Name").empty());
  ASSERT_TRUE(action.count("Exec"));
  QStringList words = QString::fromStdString(action.at("Exec")).split(' ', Qt::SkipEmptyParts);
  ASSERT_FALSE(words.isEmpty());
  // takeFirst also removes the program's name, leaving only the arguments that parseCommandLine
  // expects.
  EXPECT_EQ(words.takeFirst(), "astreval");
  const CommandLine line = parseCommandLine(words);
  EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_TRUE(line.simulate);
  EXPECT_TRUE(line.userSettings) << "a menu start keeps its settings in the user's folder";
}

// The class the window manager and the menu match: the second string of WM_CLASS on the
// program's main window, read with xprop from a real X server.
TEST(DesktopEntry, NamesTheWindowClassOfTheProgram) {
  const Entry entry = readEntry(kEntry);
  ASSERT_TRUE(entry.count("Desktop Entry"));
  ASSERT_TRUE(entry.at("Desktop Entry").count("StartupWMClass"));
  const std::string named = entry.at("Desktop Entry").at("StartupWMClass");

  testing::XServer display(false);
  if (!display.ok()) GTEST_FAIL() << display.why();
  testing::ScratchDir folder;
  // The xcb platform is needed here: under the offscreen one there would be no X window to carry a
  // WM_CLASS.
  testing::ChildProcess program(testing::astrevalProgram(), {"--simulate", "--no-guide-log"},
                                folder.path(),
                                {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()});
  // xdotool and xprop are X clients too and must ask the test's own display, not the one the tests
  // were started from.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display.display()));
  QString wmClass;
  const auto end = std::chrono::steady_clock::now() + 60s;
  // The window appears some time after the process starts, so both the search and the class query
  // are repeated until one round gets an answer. The limit is checked between rounds only.
  while (wmClass.isEmpty() && std::chrono::steady_clock::now() < end) {
    QProcess search;
    search.setProcessEnvironment(env);
    // The anchors keep out windows whose title merely contains this text. A change of the main
    // window's title has to be followed here, or the search runs until the time limit.
    search.start("/usr/bin/xdotool", {"search", "--name", "^Astreval ver 1.10$"});
    search.waitForFinished(60'000);
    const QString id = QString::fromLocal8Bit(search.readAllStandardOutput()).section('\n', 0, 0);
    if (!id.isEmpty()) {
      QProcess xprop;
      xprop.setProcessEnvironment(env);
      xprop.start("/usr/bin/xprop", {"-id", id, "WM_CLASS"});
      xprop.waitForFinished(60'000);
      wmClass = QString::fromLocal8Bit(xprop.readAllStandardOutput()).trimmed();
    }
    if (wmClass.isEmpty()) std::this_thread::sleep_for(100ms);
  }
  // WM_CLASS(STRING) = "instance", "class"
  const QRegularExpressionMatch match =
      QRegularExpression("^WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\"$").match(wmClass);
  // A timeout ends up here as well: an empty wmClass does not match, and the program's error
  // output is printed with the failure.
  ASSERT_TRUE(match.hasMatch()) << wmClass.toStdString() << program.errorText();
  EXPECT_EQ(match.captured(2).toStdString(), named);
}

}  // namespace
}  // namespace astreval
