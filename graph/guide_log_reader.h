// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <cstdint>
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
  // Indices into points, rising, of the points the curve does not join to the one before:
  // frames were lost between them (a DROP row, a row that cannot be read, frame numbers
  // that skip) or time went backwards or jumped. Kept apart from the points, which are
  // many, as breaks are few.
  std::vector<std::uint32_t> breaks;
  int dropped = 0;
};

struct GuideLogFile {
  QString program;  // the first line, which names the program that wrote it
  std::vector<GuideRun> runs;
  QString error;  // empty when the file was read
};

// No row of a guide log comes near this (ours are under 200 bytes); a longer line is a
// file that is not a log, such as a link to /dev/zero or a binary file, and reading it
// whole would take the memory it holds.
constexpr qsizetype kLongestLogLine = 64 * 1024;  // bytes, without the line's end

// Reads a guide log in the format of the field's tools (Log version 2.5): ours or any
// other writer's. Columns are found by their names on each run's column line, so logs
// with more columns read as well; rows other than "Mount" ones (dropped frames, adaptive
// optics) carry no guide point. Only a regular file is read (not a FIFO, a device or a
// folder, whichever a link leads to), line by line, so memory follows the guided frames
// and not the file's size.
GuideLogFile readGuideLog(const QString& path);
// The same from an open device; error, when set, follows the file's name. Lines longer
// than longestLine bytes end the reading with an error naming the line.
GuideLogFile parseGuideLog(QIODevice& in, qsizetype longestLine = kLongestLogLine);
// The same from text.
GuideLogFile parseGuideLog(QTextStream& in);

// Fields of one comma-separated row, quotes taken off.
QStringList splitRow(const QString& line);

// Guided frames over every run.
std::size_t pointCount(const std::vector<GuideRun>& runs);

// Root mean square about 0 of the points' ra, dec and their quadratic sum, pixels.
struct Rms {
  int count = 0;
  double ra = 0.0;
  double dec = 0.0;
  double total = 0.0;
};
Rms rmsOf(const std::vector<GuideRun>& runs);
// The same with each run's distances in arcseconds, by its own pixel scale.
Rms rmsInArcseconds(const std::vector<GuideRun>& runs);

}  // namespace astreval
