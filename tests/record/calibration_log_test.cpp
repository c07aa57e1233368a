// SPDX-License-Identifier: GPL-3.0-or-later
// A calibration run in the guide log, in the field's layout, and the graph program's
// reader skipping it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guiding/calibration_event.h"
#include "record/guide_log.h"
#include "platform/error_report.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;

// Blank lines are kept as empty strings, and a final newline adds no extra entry. An empty last
// entry therefore means that a blank line was really written.
std::vector<std::string> linesOf(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Builds one step row around the lock position 160, 120. For dx 8.25 and dy -0.5 the star is at
// 168.25, 119.5, and the distance is the root of 68.3125, about 8.265.
CalibrationEvent stepEvent(GuideDirection d, bool clearing, int step, double dx, double dy) {
  CalibrationEvent e;
  e.kind = CalibrationEvent::Kind::Step;
  CalibrationRow r;
  r.direction = d;
  r.clearing = clearing;
  r.step = step;
  r.dx = dx;
  r.dy = dy;
  r.x = 160 + dx;
  r.y = 120 + dy;
  r.distance = std::hypot(dx, dy);
  e.row = r;
  return e;
}

TEST(CalibrationLog, BeginsRowsAndCompleteInTheFieldsLayout) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "guide.txt";
  std::FILE* errors = std::tmpfile();
  {
    // The log lives in its own block so that it is destroyed before the stream its error report
    // writes to is closed, and before the file is read back.
    GuideLog log(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
    CalibrationEvent start;
    start.kind = CalibrationEvent::Kind::Started;
    start.x = 160;
    start.y = 120;
    log.calibrationEvent(start, 0);
    // Clearing is set, so this row is expected under "Backlash" and not under its direction,
    // North.
    log.calibrationEvent(stepEvent(GuideDirection::North, true, 1, 0.0, 4.0), 0);
    log.calibrationEvent(stepEvent(GuideDirection::West, false, 1, 8.25, -0.5), 0);
    CalibrationEvent done;
    done.kind = CalibrationEvent::Kind::Complete;
    // West moves the star along x only and north along y only, each at 16 px/s. That gives the
    // angles 0 and 90 degrees, and so an orthogonality error of 0.
    Calibration c;
    c.westX = 16.0;
    c.northY = 16.0;
    c.backlashMs = 250.0;
    done.calibration = c;
    log.calibrationEvent(done, 0);
    CalibrationEvent failed;
    failed.kind = CalibrationEvent::Kind::Failed;
    failed.failure = CalibrationFailure::StarLost;
    // A second run starts in the same log and fails, which shows that each run gets its own
    // heading and its own closing blank line.
    log.calibrationEvent(start, 0);
    log.calibrationEvent(failed, 0);
    log.flush();
  }
  std::fclose(errors);
  const std::vector<std::string> lines = linesOf(path);
  std::vector<std::string> from;  // from the first "Calibration Begins at" on
  // Stays true once set, so the log's own opening lines are dropped and everything from the first
  // run on is kept, the second run included.
  bool in = false;
  for (const std::string& l : lines) {
    in |= l.rfind("Calibration Begins at ", 0) == 0;
    if (in) from.push_back(l);
  }
  // Stops here if lines are missing, since the fixed indexes below would otherwise read past the
  // end.
  ASSERT_GE(from.size(), 13u) << lines.size();
  EXPECT_EQ(from[1],
            "Mount = Serial line, Calibration Step = 333 ms, Calibration Distance = 25 px");
  EXPECT_EQ(from[2], "Lock position = 160, 120, Star position = 160, 120, HFD = N/A");
  EXPECT_EQ(from[3], "Direction,Step,dx,dy,x,y,Dist");
  EXPECT_EQ(from[4], "Backlash,1,0.000,4.000,160.000,124.000,4.000");
  EXPECT_EQ(from[5], "West,1,8.250,-0.500,168.250,119.500,8.265");
  EXPECT_EQ(from[6], "West calibration complete. Angle = 0.0 deg, Rate = 16.000 px/sec");
  EXPECT_EQ(from[7], "North calibration complete. Angle = 90.0 deg, Rate = 16.000 px/sec");
  EXPECT_EQ(from[8], "Orthogonality error = 0.0 deg, Mirrored = no, Backlash = 250 ms");
  EXPECT_EQ(from[9], "Calibration complete, mount = Serial line.");
  EXPECT_EQ(from[10], "");
  // The first run takes entries 0 to 10, its closing blank line included, so the second heading
  // must be entry 11.
  EXPECT_EQ(from[11].rfind("Calibration Begins at ", 0), 0u);
  EXPECT_EQ(from.back(), "");
  // Counted from the end, so the check doesn't depend on how many heading lines the failed run
  // writes.
  EXPECT_EQ(from[from.size() - 2],
            "Calibration failed: " + failureLine(CalibrationFailure::StarLost));
}

}  // namespace
}  // namespace astreval
