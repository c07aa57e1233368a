// SPDX-License-Identifier: GPL-3.0-or-later
// astreval-graph's reader of a whole log file, bytes as they come from the disk: line ends
// "\n" or "\r\n", any bytes, lines up to a bound. Besides never crashing: a line over the
// bound is refused by its number, and it is the first such line; a refused file keeps no
// run; every point is finite; the breaks in each run rise, fall inside it, and between two
// of them time only goes forward; on text that the text reader sees alike (valid UTF-8,
// no "\r", no byte-order mark), both readers find the same runs, points, breaks and dropped rows.
//
// Input: byte 0 sets the bound on a line, 16 + byte 0 bytes, so that short inputs reach
// it; every later byte is the file.
#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QTextStream>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "graph/guide_log_reader.h"

namespace {

using namespace astreval;

void check(bool ok) {
  if (!ok) std::abort();
}

// The number of the first line longer than bound bytes, without its "\n" or "\r\n"; 0
// when there is none.
qsizetype firstLongLine(const QByteArray& file, qsizetype bound) {
  qsizetype number = 1, start = 0;
  while (start < file.size()) {
    qsizetype end = file.indexOf('\n', start);
    const bool ended = end >= 0;
    if (!ended) end = file.size();
    qsizetype length = end - start;
    if (length > 0 && file[end - 1] == '\r') --length;
    if (length > bound) return number;
    start = end + 1;
    ++number;
  }
  return 0;
}

void checkRuns(const GuideLogFile& log) {
  for (const GuideRun& run : log.runs) {
    check(std::isfinite(run.pixelScale) && run.pixelScale >= 0.0);
    check(run.dropped >= 0);
    std::size_t next = 0;
    for (const std::uint32_t at : run.breaks) {
      check(at >= 1 && at < run.points.size());
      check(next == 0 || at > run.breaks[next - 1]);
      ++next;
    }
    auto nextBreak = run.breaks.begin();
    for (std::size_t i = 0; i < run.points.size(); ++i) {
      const GuidePoint& p = run.points[i];
      check(std::isfinite(p.time) && std::isfinite(p.ra) && std::isfinite(p.dec));
      const bool breaks = nextBreak != run.breaks.end() && *nextBreak == i;
      if (breaks) ++nextBreak;
      if (i > 0 && !breaks) check(p.time > run.points[i - 1].time);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const qsizetype bound = 16 + data[0];
  const QByteArray file(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  QBuffer device;
  device.setData(file);
  device.open(QIODevice::ReadOnly);
  const GuideLogFile log = parseGuideLog(device, bound);
  checkRuns(log);

  const qsizetype longLine = firstLongLine(file, bound);
  const QString refusal = QString(": line %1 is longer than %2 bytes").arg(longLine).arg(bound);
  if (log.error.startsWith(": line ")) {
    // Only the first over-long line is named, and nothing of the file is kept.
    check(longLine > 0 && log.error.startsWith(refusal));
    check(log.runs.empty());
    return 0;
  }
  // A file refused for its first line may still hold an over-long one later; one read
  // whole has none.
  check(longLine == 0 || !log.error.isEmpty());
  if (!log.error.isEmpty()) {
    check(log.runs.empty());
    return 0;
  }

  QString text = QString::fromUtf8(file);
  // The text reader takes byte-order marks off (at the start and, by its chunks, within);
  // the file reader leaves them in their lines.
  if (file.contains('\r') || file.contains("\xEF\xBB\xBF") || text.toUtf8() != file) return 0;
  QTextStream in(&text);
  const GuideLogFile same = parseGuideLog(in);
  check(same.error.isEmpty() && same.program == log.program);
  check(same.runs.size() == log.runs.size());
  for (std::size_t r = 0; r < log.runs.size(); ++r) {
    const GuideRun &a = log.runs[r], &b = same.runs[r];
    check(a.begins == b.begins && a.dropped == b.dropped && a.breaks == b.breaks);
    check(a.points.size() == b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i)
      check(a.points[i].time == b.points[i].time && a.points[i].ra == b.points[i].ra &&
            a.points[i].dec == b.points[i].dec);
    check((a.pixelScale == b.pixelScale));
  }
  return 0;
}
