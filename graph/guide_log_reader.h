// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <vector>

namespace astreval {

// One guided frame of a guide log: seconds since its run began, the raw distances on the
// mount's axes in pixels.
struct GuidePoint {
  double time = 0.0;
  double ra = 0.0;
  double dec = 0.0;
};

// One tracking run ("Guiding Begins at" .. "Guiding Ends at").
struct GuideRun {
  QDateTime begins;                // local time, as the log says it
  double pixelScale = 0.0;         // arcseconds per pixel; 0 when the log does not say
  std::vector<GuidePoint> points;  // guided rows; dropped frames are left out
  int dropped = 0;
};

struct GuideLogFile {
  QString program;  // the first line, which names the program that wrote it
  std::vector<GuideRun> runs;
  QString error;  // empty when the file was read
};

// Reads a guide log in the format of the field's tools (Log version 2.5): ours or any
// other writer's. Columns are found by their names on each run's column line, so logs
// with more columns read as well; rows other than "Mount" ones (dropped frames, adaptive
// optics) carry no guide point.
GuideLogFile readGuideLog(const QString& path);
// The same from text; error, when set, follows the file's name.
GuideLogFile parseGuideLog(QTextStream& in);

// Fields of one comma-separated row, quotes taken off.
QStringList splitRow(const QString& line);

// Root mean square about 0 of the points' ra, dec and their quadratic sum, pixels.
struct Rms {
  int count = 0;
  double ra = 0.0;
  double dec = 0.0;
  double total = 0.0;
};
Rms rmsOf(const std::vector<GuideRun>& runs);

}  // namespace astreval
