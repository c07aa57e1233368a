// SPDX-License-Identifier: GPL-3.0-or-later
// The guide log's calibration sections, as the graph program's reader meets them.
#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>

#include "graph/guide_log_reader.h"

namespace astreval {
namespace {

// A calibration before a guiding run, and one right after a run the log never ended (a
// crash): the reader takes the same run's frames either way, and no calibration row.
TEST(CalibrationInTheLog, IsSkipped) {
  const QString head =
      "Astreval version 1.10, Log version 2.5. Log enabled at 2026-12-23 20:00:00\n\n";
  const QString calibration =
      "Calibration Begins at 2026-12-23 20:00:01\n"
      "Mount = Serial line, Calibration Step = 508 ms, Calibration Distance = 25 px\n"
      "Lock position = 160, 120, Star position = 160, 120, HFD = N/A\n"
      "Direction,Step,dx,dy,x,y,Dist\n"
      "Backlash,1,0.000,4.000,160.000,124.000,4.000\n"
      "West,1,8.250,-0.500,168.250,119.500,8.265\n"
      "West calibration complete. Angle = 0.0 deg, Rate = 16.000 px/sec\n"
      "Calibration complete, mount = Serial line.\n\n";
  const QString run =
      "Guiding Begins at 2026-12-23 20:01:00\n"
      "Pixel scale = 0.607 arc-sec/px, Binning = 1, Focal length = 3400 mm\n"
      "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance\n"
      "1,2.0,\"Mount\",1,1,0.5,-0.25\n"
      "2,4.0,\"Mount\",1,1,0.75,0.5\n";
  for (const QString& text : {head + calibration + run + "Guiding Ends at 2026-12-23 20:02:00\n",
                              head + run + calibration + "1,6.0,\"Mount\",1,1,9,9\n"}) {
    QString copy = text;
    QTextStream in(&copy);
    const GuideLogFile log = parseGuideLog(in);
    ASSERT_TRUE(log.error.isEmpty()) << log.error.toStdString();
    ASSERT_EQ(log.runs.size(), 1u);
    ASSERT_EQ(log.runs[0].points.size(), 2u);
    EXPECT_DOUBLE_EQ(log.runs[0].points[1].ra, 0.75);
    EXPECT_EQ(log.runs[0].dropped, 0);
  }
}

}  // namespace
}  // namespace astreval
