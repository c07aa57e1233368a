// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmarks' main: Qt on the offscreen platform, so that surfaces and text can be
// drawn without a display.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "ui/fonts.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  astreval::registerApplicationFonts();
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
