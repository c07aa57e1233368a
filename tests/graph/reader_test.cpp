// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>
#include <string>

#include "graph/guide_log_reader.h"

namespace astreval {
namespace {

// One run whose column line and one row come from the case.
struct RowCase {
  const char* name;
  const char* columns;
  const char* row;
  bool kept;  // a guide point is read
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
  QTextStream in(&text);
  const GuideLogFile log = parseGuideLog(in);
  ASSERT_TRUE(log.error.isEmpty()) << log.error.toStdString();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_DOUBLE_EQ(log.runs[0].pixelScale, 1.5);
  ASSERT_EQ(log.runs[0].points.size(), c.kept ? 1u : 0u);
  if (c.kept) {
    EXPECT_DOUBLE_EQ(log.runs[0].points[0].ra, c.ra);
    EXPECT_DOUBLE_EQ(log.runs[0].points[0].dec, c.dec);
  } else {
    EXPECT_EQ(log.runs[0].dropped, 1);
  }
}

const char* const kOurs =
    "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,RAGuideDistance,DECGuideDistance,"
    "RADuration,RADirection,DECDuration,DECDirection,XStep,YStep,StarMass,SNR,ErrorCode";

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

TEST(GuideLogRows, AFileWithoutALogVersionIsNoLog) {
  QString text = "Frame,Time,mount\n1,2,\"Mount\"\n";
  QTextStream in(&text);
  EXPECT_FALSE(parseGuideLog(in).error.isEmpty());
}

}  // namespace
}  // namespace astreval
