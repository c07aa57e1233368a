// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace astreval {
namespace {

// Checks parseCommandLine by itself, without starting the program: first that accepted options
// land in their fields and absent ones leave defaults, then that bad combinations and values set
// an error.
TEST(RecordOptions, LogRecordingAndReplayChoices) {
  // Mixes both spellings of a value, after an equals sign and as the next word.
  const CommandLine line = parseCommandLine(
      {"--guide-log=night.txt", "--record", "frames", "--replay=old", "--replay-speed=max"});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.guideLog, "night.txt");
  EXPECT_FALSE(line.noGuideLog);
  EXPECT_EQ(line.recordDir, "frames");
  EXPECT_EQ(line.replayDir, "old");
  EXPECT_TRUE(line.replayAtMax);

  const CommandLine plain = parseCommandLine({});
  EXPECT_TRUE(plain.guideLog.empty());  // the default file, named when the program starts
  EXPECT_FALSE(plain.noGuideLog);
  EXPECT_TRUE(plain.recordDir.empty());
  EXPECT_TRUE(plain.replayDir.empty());
  EXPECT_FALSE(plain.replayAtMax);
  EXPECT_TRUE(parseCommandLine({"--no-guide-log"}).noGuideLog);
}

TEST(RecordOptions, RefusesWhatMakesNoSense) {
  // Each list is parsed separately: two options that contradict each other, three empty values, an
  // unknown speed, and a value given to a plain switch.
  for (const QStringList& arguments :
       {QStringList{"--guide-log=x.txt", "--no-guide-log"}, QStringList{"--guide-log="},
        QStringList{"--record="}, QStringList{"--replay="}, QStringList{"--replay-speed=fast"},
        QStringList{"--no-guide-log=yes"}}) {
    EXPECT_FALSE(parseCommandLine(arguments).error.isEmpty()) << arguments.join(' ').toStdString();
  }
}

}  // namespace
}  // namespace astreval
