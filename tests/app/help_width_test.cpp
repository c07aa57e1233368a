// SPDX-License-Identifier: GPL-3.0-or-later
// --help as a terminal shows it: within 80 columns, and every option line an option.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "app/command_line.h"

namespace astreval {
namespace {

QString programHelp() {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.start(ASTREVAL_PROGRAM, {"--help"});
  if (!program.waitForFinished(60'000)) return {};
  return QString::fromLocal8Bit(program.readAllStandardOutput());
}

TEST(Help, FitsIn80Columns) {
  const QString help = programHelp();
  ASSERT_FALSE(help.isEmpty());
  EXPECT_EQ(help, helpText());
  int lines = 0;
  for (const QString& line : help.split('\n')) {
    ++lines;
    EXPECT_LE(line.size(), 80) << "line " << lines << ": " << line.toStdString();
  }
  EXPECT_GT(lines, 60);
}

// A text broken to fit never starts a line where an option stands: each line that begins
// "  --name" names an option the program has, and each option is still there.
TEST(Help, KeepsEveryOptionOnItsOwnLine) {
  const QString help = helpText();
  const QStringList known = optionNames();
  const QRegularExpression optionLine("^  -(-[a-z0-9-]+|[a-z])[=,\\[ ]");
  QStringList listed;
  for (const QString& line : help.split('\n')) {
    const QRegularExpressionMatch match = optionLine.match(line);
    if (!match.hasMatch()) continue;
    QString name = match.captured(1);
    name = name.startsWith('-') ? name.mid(1) : name;
    EXPECT_TRUE(known.contains(name) || name == "h" || name == "v") << line.toStdString();
    listed << name;
  }
  for (const char* name : {"parport", "indi-camera", "guide-log", "simulate", "sim-thick-cloud"})
    EXPECT_TRUE(listed.contains(name)) << name;
}

}  // namespace
}  // namespace astreval
