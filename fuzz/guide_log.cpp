// SPDX-License-Identifier: GPL-3.0-or-later
// The guide-log reader on arbitrary text: never crashes, every guide point it keeps is
// made of finite numbers, and the RMS of what it kept is finite and no larger than the
// largest distance kept.
#include <QString>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "graph/guide_log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QTextStream in(&text);
  const astreval::GuideLogFile log = astreval::parseGuideLog(in);
  double largest = 0.0;
  for (const astreval::GuideRun& run : log.runs) {
    if (!std::isfinite(run.pixelScale) || run.pixelScale < 0.0) std::abort();
    for (const astreval::GuidePoint& p : run.points) {
      if (!std::isfinite(p.time) || !std::isfinite(p.ra) || !std::isfinite(p.dec)) std::abort();
      largest = std::max({largest, std::abs(p.ra), std::abs(p.dec)});
    }
  }
  const astreval::Rms rms = astreval::rmsOf(log.runs);
  if (rms.count > 0 && (!(rms.ra <= largest * (1 + 1e-9)) || !(rms.dec <= largest * (1 + 1e-9))))
    std::abort();
  return 0;
}
