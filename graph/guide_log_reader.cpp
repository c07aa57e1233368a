// SPDX-License-Identifier: GPL-3.0-or-later
#include "graph/guide_log_reader.h"

#include <QFile>
#include <QTextStream>
#include <cmath>

namespace astreval {

namespace {

// No frame is a billion pixels across: anything farther (or not finite, as "inf" and
// "nan" read) is no distance, and would only overflow the RMS.
constexpr double kFarthest = 1e9;

bool usable(double v, bool ok) {
  return ok && std::isfinite(v) && std::abs(v) <= kFarthest;
}

}  // namespace

QStringList splitRow(const QString& line) {
  QStringList fields;
  QString field;
  bool quoted = false;
  for (const QChar c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields << field;
      field.clear();
    } else {
      field += c;
    }
  }
  fields << field;
  return fields;
}

GuideLogFile readGuideLog(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    GuideLogFile log;
    log.error = QString("cannot read %1: %2").arg(path, file.errorString());
    return log;
  }
  QTextStream in(&file);
  GuideLogFile log = parseGuideLog(in);
  if (!log.error.isEmpty()) log.error = path + log.error;
  return log;
}

GuideLogFile parseGuideLog(QTextStream& in) {
  GuideLogFile log;
  log.program = in.readLine();
  if (!log.program.contains("Log version")) {
    log.error = " is not a guide log: its first line names no log version";
    return log;
  }
  GuideRun* run = nullptr;
  int timeColumn = -1, mountColumn = -1, raColumn = -1, decColumn = -1;
  while (!in.atEnd()) {
    const QString line = in.readLine();
    if (line.startsWith("Guiding Begins at ")) {
      log.runs.emplace_back();
      run = &log.runs.back();
      run->begins = QDateTime::fromString(line.mid(18).trimmed(), "yyyy-MM-dd HH:mm:ss");
      timeColumn = mountColumn = raColumn = decColumn = -1;
    } else if (line.startsWith("Guiding Ends at ")) {
      run = nullptr;
    } else if (run == nullptr || line.startsWith("INFO: ") || line.isEmpty()) {
      continue;
    } else if (line.startsWith("Pixel scale = ")) {
      bool ok = false;
      const double scale = line.mid(14).section(' ', 0, 0).toDouble(&ok);
      run->pixelScale = usable(scale, ok) && scale > 0.0 ? scale : 0.0;  // 0: not known
    } else if (line.startsWith("Frame,")) {
      const QStringList names = splitRow(line);
      timeColumn = static_cast<int>(names.indexOf("Time"));
      mountColumn = static_cast<int>(names.indexOf("mount"));
      raColumn = static_cast<int>(names.indexOf("RARawDistance"));
      decColumn = static_cast<int>(names.indexOf("DECRawDistance"));
    } else if (line.front().isDigit() && timeColumn >= 0 && mountColumn >= 0 && raColumn >= 0 &&
               decColumn >= 0) {
      const QStringList f = splitRow(line);
      const int needed = std::max({timeColumn, mountColumn, raColumn, decColumn});
      if (f.size() <= needed) {
        ++run->dropped;  // a row cut short, as by a crash while it was written
        continue;
      }
      if (f[mountColumn] != "Mount") {
        ++run->dropped;
        continue;
      }
      bool okTime = false, okRa = false, okDec = false;
      GuidePoint p{f[timeColumn].toDouble(&okTime), f[raColumn].toDouble(&okRa),
                   f[decColumn].toDouble(&okDec)};
      if (usable(p.time, okTime) && usable(p.ra, okRa) && usable(p.dec, okDec)) {
        run->points.push_back(p);
      } else {
        ++run->dropped;
      }
    }
  }
  return log;
}

Rms rmsOf(const std::vector<GuideRun>& runs) {
  Rms rms;
  double ra2 = 0.0, dec2 = 0.0;
  for (const GuideRun& run : runs) {
    for (const GuidePoint& p : run.points) {
      ra2 += p.ra * p.ra;
      dec2 += p.dec * p.dec;
      ++rms.count;
    }
  }
  if (rms.count == 0) return rms;
  rms.ra = std::sqrt(ra2 / rms.count);
  rms.dec = std::sqrt(dec2 / rms.count);
  rms.total = std::hypot(rms.ra, rms.dec);
  return rms;
}

}  // namespace astreval
