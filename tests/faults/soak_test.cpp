// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>

#include "monitors/energy_window.h"
#include "tests/support/guiding_site.h"
#include "ui/fonts.h"

#if defined(__SANITIZE_ADDRESS__)
#define ASTREVAL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASTREVAL_TEST_SANITIZED 1
#endif
#endif

namespace astreval::testing {
namespace {

constexpr std::uint32_t kNightMs = 12u * 3600u * 1000u;
constexpr std::uint32_t kCycleMs = 4000;  // the "4s" preset
// Between two frames the energy window is stepped this many more times at the star's
// last place: a star that sits at one offset for more than 65,535 steps within 12 hours
// needs more steps than 4 s frames give, and a step costs a tenth of a frame.
constexpr int kExtraStepsPerCycle = 6;
#ifdef ASTREVAL_TEST_SANITIZED
// Instrumented frames cost ten times as much: one frame every eighth cycle, the other
// cycles only let the clock run and step the energy window. ASan's quarantine keeps freed
// memory resident by design, so the resident size is not compared there; LeakSanitizer
// checks at exit instead.
constexpr int kCyclesPerFrame = 8;
constexpr bool kCompareResidentSize = false;
#else
constexpr int kCyclesPerFrame = 1;
constexpr bool kCompareResidentSize = true;
#endif
constexpr int kWarmUpCycles = 300;
constexpr long kResidentMarginBytes = 4L << 20;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The counts the energy window should hold: one per step at each offset within reach, the
// centre starting at 1, each stopping at 65,535.
struct OffsetTally {
  std::array<std::uint64_t, EnergyWindow::kBins> x{}, y{};
  OffsetTally() { x[EnergyWindow::kMaxOffset] = y[EnergyWindow::kMaxOffset] = 1; }
  void count(const ProgramState& s) {
    add(x, s.referenceX - s.starX - s.windowLeft);
    add(y, s.referenceY - s.starY - s.windowTop);
  }
  static void add(std::array<std::uint64_t, EnergyWindow::kBins>& bins, int offset) {
    if (offset >= -EnergyWindow::kMaxOffset && offset <= EnergyWindow::kMaxOffset)
      ++bins[static_cast<std::size_t>(offset + EnergyWindow::kMaxOffset)];
  }
  static EnergyWindow::Bins shown(const std::array<std::uint64_t, EnergyWindow::kBins>& bins) {
    EnergyWindow::Bins out{};
    for (std::size_t i = 0; i < bins.size(); ++i)
      out[i] = static_cast<std::uint16_t>(
          std::min<std::uint64_t>(bins[i], std::numeric_limits<std::uint16_t>::max()));
    return out;
  }
};

// The time line as the energy window draws it: the same font and colours on black.
QImage timeLine(std::int32_t seconds) {
  QImage image(EnergyWindow::kWidth, 20, QImage::Format_RGB32);
  image.fill(Qt::black);
  DeviceContext dc(image);
  const std::optional<QFont> font = LoadNamedFont(6, QStringLiteral("MS Sans Serif"));
  dc.SelectFont(font ? &*font : nullptr);
  dc.SetBkColor(kBlack);
  dc.SetTextColor(kMonitorColor);
  dc.TextOut(10, 5, QString::asprintf("%2dh", seconds / 3600));
  dc.TextOut(40, 5, QString::asprintf("%2dmn", seconds / 60 % 60));
  dc.TextOut(70, 5, QString::asprintf("%2ds", seconds % 60));
  return image;
}

// A night of guiding on 4 s exposures, on the test clock.
TEST(Soak, TwelveHoursOfGuiding) {
  GuidingSite site;
  // A still atmosphere: the counters are the subject, and a star that keeps to one pixel
  // fills one bar past its top in twelve hours.
  SkySettings still;
  still.jitter = 0.0;
  site.sky = Sky(still);
  site.makeCamera({});
  site.open();
  site.window->command(MainWindow::kPreset4s);
  site.startTracking();
  ASSERT_TRUE(site.view().tracking());
  EnergyWindow& energy = *site.view().energyWindow();
  const std::uint32_t trackingStart = site.clock.GetTickCount();
  site.line.readAvailable();

  OffsetTally tally;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  long residentAfterWarmUp = 0;
  bool lineOk = true;
  std::vector<std::uint8_t> line;
  for (int cycle = 0;
       elapsedTicks(site.clock.GetTickCount(), trackingStart) < static_cast<std::int32_t>(kNightMs);
       ++cycle) {
    ASSERT_LT(cycle, 20'000) << "the clock does not move";
    const std::uint32_t cycleStart = site.clock.GetTickCount();
    if (cycle % kCyclesPerFrame == 0) {
      const std::uint64_t sent = site.camera->framesSent();
      site.frame();
      ASSERT_EQ(site.camera->framesSent(), sent + 1) << "cycle " << cycle;
      ++frames;
      tally.count(site.state);
      readLine(site.line, line, 4);
      if (line.size() % 4 == 0) {  // whole groups only, one frame's at a time
        bytes += line.size();
        lineOk = lineOk && parseLine(line).ok;
        line.clear();
      }
    }
    // What is left of the cycle's 4 s.
    const std::int32_t spent = elapsedTicks(site.clock.GetTickCount(), cycleStart);
    if (spent < static_cast<std::int32_t>(kCycleMs))
      site.clock.advance(kCycleMs - static_cast<std::uint32_t>(spent));
    for (int i = 0; i < kExtraStepsPerCycle; ++i) {
      energy.PlotStep();
      tally.count(site.state);
    }
    if (cycle == kWarmUpCycles) residentAfterWarmUp = residentBytes();
  }
  const std::int32_t lastStep = elapsedTicks(site.clock.GetTickCount(), trackingStart) / 1000;
  const long residentAtEnd = residentBytes();
  RecordProperty("frames", static_cast<int>(frames));
  RecordProperty("residentGrowthKiB",
                 static_cast<int>((residentAtEnd - residentAfterWarmUp) >> 10));

  // The line carried four bytes per frame all night, in whole groups.
  EXPECT_TRUE(lineOk);
  readLine(site.line, line, 4 * frames - bytes);
  EXPECT_EQ(bytes + line.size(), 4 * frames);
  EXPECT_TRUE(site.view().cameraPresent());
  EXPECT_EQ(site.boxes.boxes.size(), 1u);

  // The commonest offset was counted past 65,535 and its bar stopped there.
  const std::uint64_t most = std::max(*std::max_element(tally.x.begin(), tally.x.end()),
                                      *std::max_element(tally.y.begin(), tally.y.end()));
  EXPECT_GT(most, 65'535u);
  EXPECT_EQ(energy.xBins(), OffsetTally::shown(tally.x));
  EXPECT_EQ(energy.yBins(), OffsetTally::shown(tally.y));

  // The time line reads twelve hours.
  EXPECT_EQ(lastStep / 3600, 12);
  EXPECT_EQ(energy.surface().copy(0, 435, EnergyWindow::kWidth, 20), timeLine(lastStep));

  if (kCompareResidentSize) {
    EXPECT_LT(residentAtEnd - residentAfterWarmUp, kResidentMarginBytes)
        << "resident size grew from " << residentAfterWarmUp << " to " << residentAtEnd;
  }
}

}  // namespace
}  // namespace astreval::testing
