// SPDX-License-Identifier: GPL-3.0-or-later
#include "graph/guide_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTextStream>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace astreval {

namespace {

// No frame is a billion pixels across: anything farther (or not finite, as "inf" and
// "nan" read) is no distance, and would only overflow the RMS.
constexpr double kFarthest = 1e9;

// A guided frame that comes this many times later than the step before it, and at least
// kLongestStep seconds after its predecessor, is taken to follow frames that went
// unlogged (a guider that writes no DROP rows while clouds pass): its curve is not
// joined to the point before. Cadence wobbles by far less; adaptive optics logs, whose
// Mount rows are sparse, may break more often than needed, which only leaves a gap.
constexpr double kJumpFactor = 5.0;
constexpr double kLongestStep = 5.0;  // seconds

bool usable(double v, bool ok) {
  return ok && std::isfinite(v) && std::abs(v) <= kFarthest;
}

// A guide log's lines, one at a time, into a GuideLogFile.
class GuideLogParser {
 public:
  // Every line after the first; the first went to start().
  void takeLine(const QString& line);
  bool start(const QString& firstLine);
  GuideLogFile finish() { return std::move(log_); }
  // What was read before is dropped with the rest: the file is not a log.
  void fail(const QString& error) {
    log_.error = error;
    log_.runs.clear();
  }

 private:
  void takeRow(const QString& line);
  void lose() { lost_ = true; }

  GuideLogFile log_;
  GuideRun* run_ = nullptr;
  int frameColumn_ = -1, timeColumn_ = -1, mountColumn_ = -1, raColumn_ = -1, decColumn_ = -1;
  qint64 lastFrame_ = -1;  // the frame number of the run's last row; -1 before one
  bool lost_ = false;      // frames lost since the run's last guide point
  double lastStep_ = 0.0;  // seconds between the last two joined points; 0 when not known
};

bool GuideLogParser::start(const QString& firstLine) {
  log_.program = firstLine;
  // Writers differ in case: "Log version 2.5" here, "PHD2 log version 2.5" from Ekos.
  if (!firstLine.contains("log version", Qt::CaseInsensitive)) {
    log_.error = " is not a guide log: its first line names no log version";
    return false;
  }
  return true;
}

void GuideLogParser::takeLine(const QString& line) {
  // Rows first, as nearly every line is one; no other line starts with a digit.
  if (run_ != nullptr && !line.isEmpty() && line.front().isDigit()) {
    if (timeColumn_ >= 0 && mountColumn_ >= 0 && raColumn_ >= 0 && decColumn_ >= 0) takeRow(line);
  } else if (line.startsWith("Guiding Begins at ")) {
    log_.runs.emplace_back();
    run_ = &log_.runs.back();
    run_->begins = QDateTime::fromString(line.mid(18).trimmed(), "yyyy-MM-dd HH:mm:ss");
    frameColumn_ = timeColumn_ = mountColumn_ = raColumn_ = decColumn_ = -1;
    lastFrame_ = -1;
    lost_ = false;
    lastStep_ = 0.0;
  } else if (line.startsWith("Guiding Ends at ") || line.startsWith("Calibration Begins at ")) {
    // A calibration is never inside a guiding run: its rows (West,1,...) are not frames.
    run_ = nullptr;
  } else if (run_ == nullptr || line.startsWith("INFO: ") || line.isEmpty()) {
    return;
  } else if (line.startsWith("Pixel scale = ")) {
    bool ok = false;
    const double scale = line.mid(14).section(' ', 0, 0).toDouble(&ok);
    run_->pixelScale = usable(scale, ok) && scale > 0.0 ? scale : 0.0;  // 0: not known
  } else if (line.startsWith("Frame,")) {
    const QStringList names = splitRow(line);
    frameColumn_ = static_cast<int>(names.indexOf("Frame"));
    timeColumn_ = static_cast<int>(names.indexOf("Time"));
    mountColumn_ = static_cast<int>(names.indexOf("mount"));
    raColumn_ = static_cast<int>(names.indexOf("RARawDistance"));
    decColumn_ = static_cast<int>(names.indexOf("DECRawDistance"));
  }
}

void GuideLogParser::takeRow(const QString& line) {
  const QStringList f = splitRow(line);
  // Frame numbers that skip mean rows that never reached the file; AO and Mount rows of
  // one frame share its number.
  bool okFrame = false;
  const qint64 frame = f[frameColumn_ >= 0 ? frameColumn_ : 0].toLongLong(&okFrame);
  if (okFrame) {
    if (lastFrame_ >= 0 && (frame > lastFrame_ + 1 || frame < lastFrame_)) lose();
    lastFrame_ = frame;
  }
  const int needed = std::max({timeColumn_, mountColumn_, raColumn_, decColumn_});
  if (f.size() <= needed) {
    ++run_->dropped;  // a row cut short, as by a crash while it was written
    lose();
    return;
  }
  if (f[mountColumn_] != QLatin1String("Mount")) {
    // Adaptive optics rows are frames guided on another device; anything else (DROP)
    // is a frame lost.
    if (f[mountColumn_] != QLatin1String("AO")) lose();
    ++run_->dropped;
    return;
  }
  bool okTime = false, okRa = false, okDec = false;
  const GuidePoint p{f[timeColumn_].toDouble(&okTime), f[raColumn_].toDouble(&okRa),
                     f[decColumn_].toDouble(&okDec)};
  if (!usable(p.time, okTime) || !usable(p.ra, okRa) || !usable(p.dec, okDec)) {
    ++run_->dropped;
    lose();
    return;
  }
  std::vector<GuidePoint>& points = run_->points;
  if (!points.empty()) {
    const double step = p.time - points.back().time;
    const bool jumped = lastStep_ > 0.0 && step > kJumpFactor * lastStep_ && step >= kLongestStep;
    const bool broken = lost_ || step <= 0.0 || jumped;
    if (broken) run_->breaks.push_back(static_cast<std::uint32_t>(points.size()));
    lastStep_ = broken ? 0.0 : step;
  }
  lost_ = false;
  // A run of more than 4 billion frames (136 years at 1 s) is not met: the index fits.
  points.push_back(p);
}

// What a file that is not a regular one is, for a message.
QString kindOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "no regular file";
}

}  // namespace

QStringList splitRow(const QString& line) {
  // Stretches between quotes and commas are copied whole: a night's log has millions of
  // rows.
  QStringList fields;
  QString field;
  bool quoted = false;
  qsizetype from = 0;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (c == '"') {
      field += QStringView(line).mid(from, i - from);
      from = i + 1;
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      field += QStringView(line).mid(from, i - from);
      from = i + 1;
      fields << field;
      field.clear();
    }
  }
  field += QStringView(line).mid(from);
  fields << field;
  return fields;
}

GuideLogFile readGuideLog(const QString& path) {
  GuideLogFile log;
  // A device is not even opened (opening a serial port, say, changes its lines); then the
  // file is opened without waiting (a FIFO with no writer would block here) and judged
  // again by what was opened, so that nothing can be swapped in between.
  const QByteArray name = QFile::encodeName(path);
  struct stat info {};
  if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
    log.error = QString("cannot read %1: it is %2, not a guide log file").arg(path, kindOf(info));
    return log;
  }
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log.error =
        QString("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return log;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    log.error = QString("cannot read %1: it is %2, not a guide log file").arg(path, kindOf(info));
    return log;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    log.error = QString("cannot read %1: %2").arg(path, file.errorString());
    return log;
  }
  log = parseGuideLog(file);
  if (!log.error.isEmpty()) log.error = path + log.error;
  return log;
}

GuideLogFile parseGuideLog(QIODevice& in, qsizetype longestLine) {
  GuideLogParser parser;
  // Room for the longest line, its "\r\n" and the terminating 0 readLine() writes.
  std::vector<char> buffer(static_cast<std::size_t>(longestLine) + 3);
  for (qint64 number = 1;; ++number) {
    const qint64 size = in.readLine(buffer.data(), static_cast<qint64>(buffer.size()));
    if (size <= 0) {  // the end: a line has at least its "\n" or one byte
      if (number == 1) parser.start(QString());
      break;
    }
    // A line that fills the buffer without its end is longer than the bound.
    qint64 content = size;
    if (content > 0 && buffer[static_cast<std::size_t>(content) - 1] == '\n') --content;
    if (content > 0 && buffer[static_cast<std::size_t>(content) - 1] == '\r') --content;
    if (content > longestLine) {
      parser.fail(QString(": line %1 is longer than %2 bytes: not a guide log")
                      .arg(number)
                      .arg(longestLine));
      break;
    }
    const QString line = QString::fromUtf8(buffer.data(), static_cast<qsizetype>(content));
    if (number == 1) {
      if (!parser.start(line)) break;
    } else {
      parser.takeLine(line);
    }
  }
  return parser.finish();
}

GuideLogFile parseGuideLog(QTextStream& in) {
  GuideLogParser parser;
  if (parser.start(in.readLine())) {
    while (!in.atEnd()) parser.takeLine(in.readLine());
  }
  return parser.finish();
}

std::size_t pointCount(const std::vector<GuideRun>& runs) {
  std::size_t count = 0;
  for (const GuideRun& run : runs) count += run.points.size();
  return count;
}

namespace {

Rms rmsScaled(const std::vector<GuideRun>& runs, bool arcsec) {
  Rms rms;
  double ra2 = 0.0, dec2 = 0.0;
  for (const GuideRun& run : runs) {
    const double scale = arcsec ? run.pixelScale : 1.0;
    for (const GuidePoint& p : run.points) {
      const double ra = p.ra * scale, dec = p.dec * scale;
      ra2 += ra * ra;
      dec2 += dec * dec;
      ++rms.count;
    }
  }
  if (rms.count == 0) return rms;
  rms.ra = std::sqrt(ra2 / rms.count);
  rms.dec = std::sqrt(dec2 / rms.count);
  rms.total = std::hypot(rms.ra, rms.dec);
  return rms;
}

}  // namespace

Rms rmsOf(const std::vector<GuideRun>& runs) {
  return rmsScaled(runs, false);
}

Rms rmsInArcseconds(const std::vector<GuideRun>& runs) {
  return rmsScaled(runs, true);
}

}  // namespace astreval
