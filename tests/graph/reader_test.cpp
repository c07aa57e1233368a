// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>
#include <string>
#include <vector>

#include "graph/guide_log_reader.h"

namespace astreval {
namespace {

// One run whose column line and one row come from the case.
struct RowCase {
  // Becomes the end of the test's name, so it must be unique within its table and hold no spaces
  // or punctuation.
  const char* name;
  const char* columns;
  const char* row;
  bool kept;  // a guide point is read
  // Compared only when the row is kept; the other cases leave both at 0.
  double ra, dec;
};

class GuideLogRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(GuideLogRows, KeepOnlyGuidedRowsOfUsableNumbers) {
  const RowCase& c = GetParam();
  QString text = QString(
                     "Other guider 2.6, Log version 2.5. Log enabled at 2026-12-23 20:00:00\n\n"
                     "Guiding Begins at 2026-12-23 20:00:00\n"
                     "Pixel scale = 1.5 arc-sec/px, Binning = 1, Focal length = 600 mm\n"
                     "%1\n%2\nGuiding Ends at 2026-12-23 20:00:10\n")
                     .arg(c.columns, c.row);
  // The stream reads from text itself, not from a copy, so text has to outlive it.
  QTextStream in(&text);
  const GuideLogFile log = parseGuideLog(in);
  ASSERT_TRUE(log.error.isEmpty()) << log.error.toStdString();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_DOUBLE_EQ(log.runs[0].pixelScale, 1.5);
  // The run stays in the log even when its only row is refused. Being an assert, this also guards
  // points[0] below.
  ASSERT_EQ(log.runs[0].points.size(), c.kept ? 1u : 0u);
  if (c.kept) {
    EXPECT_DOUBLE_EQ(log.runs[0].points[0].ra, c.ra);
    EXPECT_DOUBLE_EQ(log.runs[0].points[0].dec, c.dec);
  } else {
    // Unusable rows count alike, whatever the reason: a DROP row, an AO row, inf, nan, 1e300 and a
    // row cut short each give 1 here.
    EXPECT_EQ(log.runs[0].dropped, 1);
  }
}

// The raw distances are the 6th and 7th of these 18 columns, so in the Guided row -1.25 is RA and
// 0.75 is Dec.
const char* const kOurs =
    "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,RAGuideDistance,DECGuideDistance,"
    "RADuration,RADirection,DECDuration,DECDirection,XStep,YStep,StarMass,SNR,ErrorCode";

// 1e300 is a finite double, so a check for finite numbers alone would let Absurd through. In
// OtherOrder the distances must be found by column name: 0.25 stands under DECRawDistance and -2
// under RARawDistance, which gives ra -2 and dec 0.25.
INSTANTIATE_TEST_SUITE_P(
    Rows, GuideLogRows,
    ::testing::Values(
        RowCase{"Guided", kOurs, "1,0.5,\"Mount\",1,2,-1.25,0.75,0,0,0,,0,,,,10,,0", true, -1.25,
                0.75},
        RowCase{"Dropped", kOurs, "1,0.5,\"DROP\",,,,,,,,,,,,,3,,1,\"Star lost, faint\"", false, 0,
                0},
        RowCase{"AdaptiveOptics", kOurs, "1,0.5,\"AO\",1,2,0.5,0.5,0,0,0,,0,,3,4,10,,0", false, 0,
                0},
        RowCase{"Infinite", kOurs, "1,0.5,\"Mount\",1,2,inf,0.75,0,0,0,,0,,,,10,,0", false, 0, 0},
        RowCase{"NotANumber", kOurs, "1,0.5,\"Mount\",1,2,0.5,nan,0,0,0,,0,,,,10,,0", false, 0, 0},
        RowCase{"Absurd", kOurs, "1,0.5,\"Mount\",1,2,1e300,0.75,0,0,0,,0,,,,10,,0", false, 0, 0},
        RowCase{"CutShort", kOurs, "1,0.5,\"Mount\",1,2", false, 0, 0},
        // Another writer's columns, in another order and with more of them.
        RowCase{"OtherOrder", "Frame,mount,Time,DECRawDistance,RARawDistance,Extra",
                "1,\"Mount\",0.5,0.25,-2,x", true, -2, 0.25}),
    [](const auto& info) { return std::string(info.param.name); });

// The column line and the row agree with each other; what has to bring the error is the missing
// log version.
TEST(GuideLogRows, AFileWithoutALogVersionIsNoLog) {
  QString text = "Frame,Time,mount\n1,2,\"Mount\"\n";
  QTextStream in(&text);
  EXPECT_FALSE(parseGuideLog(in).error.isEmpty());
}

// One run of rows, each "frame,time,mount,ra,dec"; which guide points the curve does not
// join to the one before.
struct BreakCase {
  const char* name;
  std::vector<const char*> rows;
  std::size_t points;
  // Indices into points, not frame numbers: each is the first point after a gap. In DroppedFrames
  // the points are frames 1, 2, 5 and 6, so 2 means frame 5. The run's first point is not listed.
  std::vector<std::uint32_t> breaks;
};

class GuideLogBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(GuideLogBreaks, LostFramesBreakTheCurve) {
  const BreakCase& c = GetParam();
  QString text =
      "Guider 1.0, Log version 2.5\nGuiding Begins at 2026-12-23 20:00:00\n"
      "Frame,Time,mount,RARawDistance,DECRawDistance,ErrorCode\n";
  for (const char* row : c.rows) text += QString(row) + "\n";
  text += "Guiding Ends at 2026-12-23 21:00:00\n";
  QTextStream in(&text);
  const GuideLogFile log = parseGuideLog(in);
  ASSERT_TRUE(log.error.isEmpty()) << log.error.toStdString();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].points.size(), c.points);
  EXPECT_EQ(log.runs[0].breaks, c.breaks);
}

// TimeJumps breaks at a step of 30 s after steps of 1 s. ShortJumpKept has a step six times the
// one before, but only 3 s long, and SlowCadenceKept has steps of 10 and 11 s: a limit on time
// gaps must leave both whole. In AdaptiveOpticsRows the points are frames 1 and 4, and the AO rows
// account for 2 and 3. In LoneFrameBetweenDrops the middle point is joined to neither neighbour.
INSTANTIATE_TEST_SUITE_P(
    Runs, GuideLogBreaks,
    ::testing::Values(
        BreakCase{"Unbroken", {"1,1,Mount,1,1", "2,2,Mount,1,1", "3,3,Mount,1,1"}, 3, {}},
        // Thirty seconds of cloud, logged as DROP rows.
        BreakCase{"DroppedFrames",
                  {"1,1,Mount,1,1", "2,2,Mount,1,1", "3,3,DROP,,,1", "4,4,DROP,,,1",
                   "5,5,Mount,-1,-1", "6,6,Mount,-1,-1"},
                  4,
                  {2}},
        BreakCase{"FrameNumbersSkip",
                  {"1,1,Mount,1,1", "2,2,Mount,1,1", "9,9,Mount,1,1", "10,10,Mount,1,1"},
                  4,
                  {2}},
        BreakCase{
            "NumberingStartsAgain", {"7,1,Mount,1,1", "8,2,Mount,1,1", "1,3,Mount,1,1"}, 3, {2}},
        BreakCase{"UnreadableRow", {"1,1,Mount,1,1", "2,2,Mount,inf,1", "3,3,Mount,1,1"}, 2, {1}},
        BreakCase{"RowCutShort", {"1,1,Mount,1,1", "2,2,Mou", "3,3,Mount,1,1"}, 2, {1}},
        BreakCase{"TimeBackwards", {"1,1,Mount,1,1", "2,2,Mount,1,1", "3,1.5,Mount,1,1"}, 3, {2}},
        // Frames that went unlogged, numbering and all: only the time says so.
        BreakCase{
            "TimeJumps",
            {"1,1,Mount,1,1", "2,2,Mount,1,1", "3,3,Mount,1,1", "4,33,Mount,1,1", "5,34,Mount,1,1"},
            5,
            {3}},
        BreakCase{"ShortJumpKept", {"1,1,Mount,1,1", "2,1.5,Mount,1,1", "3,4.5,Mount,1,1"}, 3, {}},
        BreakCase{"SlowCadenceKept",
                  {"1,0,Mount,1,1", "2,10,Mount,1,1", "3,20,Mount,1,1", "4,31,Mount,1,1"},
                  4,
                  {}},
        // Adaptive optics: AO rows between Mount rows are frames guided, not lost.
        BreakCase{"AdaptiveOpticsRows",
                  {"1,1,Mount,1,1", "2,2,AO,1,1", "3,3,AO,1,1", "4,4,Mount,1,1"},
                  2,
                  {}},
        BreakCase{
            "LoneFrameBetweenDrops",
            {"1,1,Mount,1,1", "2,2,DROP,,,1", "3,3,Mount,1,1", "4,4,DROP,,,1", "5,5,Mount,1,1"},
            3,
            {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first line names the log version; writers differ in its case.
struct HeaderCase {
  const char* name;
  const char* firstLine;
  bool log;
};

class GuideLogHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(GuideLogHeaders, LogVersionInAnyCase) {
  const HeaderCase& c = GetParam();
  // No "Guiding Ends" line follows: a run that the file stops in still counts as one.
  QString text = QString(c.firstLine) +
                 "\nGuiding Begins at 2026-12-23 20:00:00\nFrame,Time,mount,RARawDistance,"
                 "DECRawDistance\n1,1,\"Mount\",0.5,-0.5\n";
  QTextStream in(&text);
  const GuideLogFile log = parseGuideLog(in);
  EXPECT_EQ(log.error.isEmpty(), c.log) << log.error.toStdString();
  // A refused file gives no runs, though the same run follows every first line.
  EXPECT_EQ(log.runs.size(), c.log ? 1u : 0u);
}

// The accepted lines differ in the program they name and in what stands before the words "log
// version", so neither may decide. Empty makes the first line blank, and the run below it does not
// save the file.
INSTANTIATE_TEST_SUITE_P(
    FirstLines, GuideLogHeaders,
    ::testing::Values(
        HeaderCase{"Ours", "Astreval version 1.10, Log version 2.5. Log enabled at 2026-12-23",
                   true},
        HeaderCase{"Ekos", "KStars version 3.6.9. PHD2 log version 2.5. Log enabled at 2026-12-23",
                   true},
        HeaderCase{"Capitals", "GUIDER 2, LOG VERSION 2.5", true},
        HeaderCase{"NoVersion", "Frame,Time,mount", false}, HeaderCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
