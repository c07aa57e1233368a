// SPDX-License-Identifier: GPL-3.0-or-later
// The replay of folders of frames that did not all come from our recorder: frames without
// TICKMS, frames whose clock jumps, rows stored top down, files that are not frames. The
// source is driven as the cycle drives it, one call every 10 ms of a test clock.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "record/replay_source.h"
#include "tests/support/fits_maker.h"
#include "tests/support/guiding_site.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

constexpr int kColumns = FrameBuffer::kColumns;
constexpr int kRows = FrameBuffer::kRows;
constexpr std::uint32_t kStepMs = 10;

// The level frame pixel (x, y) of frame n has: no two rows alike, so a flip shows.
std::uint8_t levelOf(int n, int x, int y) {
  return static_cast<std::uint8_t>((x + 3 * y + 7 * n) % 64);
}

// A 320 x 240 frame of bytes with these header cards (fitsCard's "KEY = value" text),
// its rows stored bottom first, or top first when topDown.
void writeFrame(const std::filesystem::path& path, int n, const std::vector<std::string>& cards,
                bool topDown = false) {
  int status = 0;
  fitsfile* file = nullptr;
  fits_create_diskfile(&file, const_cast<char*>(path.c_str()), &status);
  long axes[2] = {kColumns, kRows};
  fits_create_img(file, BYTE_IMG, 2, axes, &status);
  for (const std::string& c : cards) fits_write_record(file, c.c_str(), &status);
  std::vector<std::uint8_t> pixels;
  for (int stored = 0; stored < kRows; ++stored) {
    const int y = topDown ? stored : kRows - 1 - stored;
    for (int x = 0; x < kColumns; ++x) pixels.push_back(levelOf(n, x, y));
  }
  fits_write_img(file, TBYTE, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << path;
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// What errors heard, read back.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return out;
}

struct Played {
  std::vector<std::int32_t> at;  // ms after the first frame, each frame handed over
  std::vector<double> exposureMs;
  std::vector<FrameBuffer> frames;
  std::string said;
  std::size_t replayed = 0;
};

// Calls the source every 10 ms of the test clock for at most `steps` calls.
Played play(const std::filesystem::path& dir, ReplaySource::Speed speed, int steps = 15000) {
  TestTickClock clock{5000, 0};
  std::FILE* errors = std::tmpfile();
  ReplaySource replay(dir.string(), speed, clock, ErrorReport("astreval", errors));
  Played p;
  EXPECT_TRUE(replay.start());
  std::uint32_t first = 0;
  FrameBuffer live, dark;
  bool darkRequested = false;
  for (int i = 0; i < steps; ++i) {
    clock.advance(kStepMs);
    const FrameTake take = replay.takeFrame(live, dark, darkRequested);
    if (take.status != FrameStatus::Ready) continue;
    if (p.at.empty()) first = clock.GetTickCount();
    p.at.push_back(elapsedTicks(clock.GetTickCount(), first));
    p.exposureMs.push_back(take.exposureMs);
    p.frames.push_back(live);
  }
  p.replayed = replay.framesReplayed();
  p.said = readAll(errors);
  std::fclose(errors);
  return p;
}

// ---- When frames come, by the clock each carries ----

struct PaceCase {
  const char* name;
  ReplaySource::Speed speed;
  std::vector<std::vector<std::string>> frames;  // the cards of each frame
  std::vector<std::int32_t> at;                  // ms after the first, each frame handed over
  std::vector<double> exposureMs;                // what each brings to the cycle
  std::vector<std::string> says;                 // parts of what errors hears
};
class ReplayPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(ReplayPace, FramesComeWhenTheirCardsSayAndEveryWaitIsBounded) {
  const PaceCase& c = GetParam();
  ScratchDir scratch;
  const std::filesystem::path dir = scratch.path() / "frames";
  std::filesystem::create_directory(dir);
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%07zu.fits", i + 1);
    writeFrame(dir / name, static_cast<int>(i), c.frames[i]);
  }
  const Played p = play(dir, c.speed);
  EXPECT_EQ(p.at, c.at) << p.said;
  EXPECT_EQ(p.exposureMs, c.exposureMs);
  for (const std::string& part : c.says) EXPECT_NE(p.said.find(part), std::string::npos) << p.said;
  EXPECT_NE(p.said.find("ended after " + std::to_string(c.at.size()) + " frames\n"),
            std::string::npos)
      << p.said;
  EXPECT_EQ(p.said.find("passes over"), std::string::npos) << p.said;
}

std::vector<std::string> ticked(long tick, const char* exposure = "2.0") {
  return {fitsCard("TICKMS", std::to_string(tick)), fitsCard("EXPTIME", exposure)};
}
std::vector<std::string> dated(const char* date, const char* exposure = "2.0") {
  return {fitsCard("DATE-OBS", quoted(date)), fitsCard("EXPTIME", exposure)};
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReplayPace,
    ::testing::Values(
        PaceCase{"tickMs",
                 ReplaySource::Speed::Recorded,
                 {ticked(1000), ticked(3000), ticked(5500)},
                 {0, 2000, 4500},
                 {2000, 2000, 2000},
                 {}},
        // DATE-OBS is the start of the exposure: the frames are apart by the starts' gaps
        // plus the differences of their exposures.
        PaceCase{"dateObsWithoutTickMs",
                 ReplaySource::Speed::Recorded,
                 {dated("2026-12-25T20:00:00.000", "4.0"), dated("2026-12-25T20:00:04.250", "4.0"),
                  dated("2026-12-25T20:00:08.500", "3.0")},
                 {0, 4250, 7500},
                 {4000, 4000, 3000},
                 {"frame_0000001.fits has no TICKMS card", "DATE-OBS and EXPTIME"}},
        PaceCase{"dateObsAcrossMidnight",
                 ReplaySource::Speed::Recorded,
                 {dated("2026-12-31T23:59:59.000"), dated("2027-01-01T00:00:01.000")},
                 {0, 2000},
                 {2000, 2000},
                 {"no TICKMS card"}},
        PaceCase{"exposureOnly",
                 ReplaySource::Speed::Recorded,
                 {{fitsCard("EXPTIME", "4.0")},
                  {fitsCard("EXPTIME", "4.0")},
                  {fitsCard("EXPTIME", "1.5")}},
                 {0, 4000, 5500},
                 {4000, 4000, 1500},
                 {"has no TICKMS or DATE-OBS card", "EXPTIME"}},
        PaceCase{"noTimeAtAll",
                 ReplaySource::Speed::Recorded,
                 {{}, {}, {}},
                 {0, 10, 20},
                 {0, 0, 0},
                 {"has no TICKMS or DATE-OBS card"}},
        PaceCase{"maxWithoutTickMs",
                 ReplaySource::Speed::Max,
                 {dated("2026-12-25T20:00:00.000"),
                  dated("2026-12-25T21:00:00.000"),
                  {fitsCard("EXPTIME", "4.0")}},
                 {0, 10, 20},
                 {2000, 2000, 4000},
                 {}},
        // A clock that jumps far ahead or back costs one line, and the frame comes an
        // exposure after the one before; the frames after it keep their pace from it.
        PaceCase{"tickMsJumpsAhead",
                 ReplaySource::Speed::Recorded,
                 {ticked(1000), ticked(3000), ticked(10'003'000), ticked(10'006'000)},
                 {0, 2000, 4000, 7000},
                 {2000, 2000, 2000, 2000},
                 {"frame_0000003.fits was taken 10000.000 s after the frame before it by its "
                  "TICKMS card"}},
        PaceCase{"tickMsGoesBack",
                 ReplaySource::Speed::Recorded,
                 {ticked(50'000), ticked(52'000), ticked(1000), ticked(3000)},
                 {0, 2000, 4000, 6000},
                 {2000, 2000, 2000, 2000},
                 {"frame_0000003.fits was taken 51.000 s before the frame before it"}},
        PaceCase{"dateJumpsAhead",
                 ReplaySource::Speed::Recorded,
                 {dated("2026-12-25T20:00:00.000"), dated("2026-12-26T03:00:00.000")},
                 {0, 2000},
                 {2000, 2000},
                 {"by its DATE-OBS card"}},
        PaceCase{"hugeExposureIsBounded",
                 ReplaySource::Speed::Recorded,
                 {{fitsCard("EXPTIME", "1.0")}, {fitsCard("EXPTIME", "100000.0")}},
                 {0, 120'000},
                 {1000, 100'000'000},
                 {"has an exposure of 100000.000 s; it is replayed 120.000 s after"}},
        // A card that is there but unreadable is named, and read as if it were not there.
        PaceCase{"unreadableCardsAreNamed",
                 ReplaySource::Speed::Recorded,
                 {{fitsCard("TICKMS", "'soon'"), fitsCard("EXPTIME", "'long'")},
                  {fitsCard("DATE-OBS", "'yesterday'"), fitsCard("EXPTIME", "3.0")}},
                 {0, 3000},
                 {0, 3000},
                 {"its TICKMS card is not", "its EXPTIME card is not", "its DATE-OBS card is not"}},
        // The recorder's frames go back to TICKMS after frames without it, timed from the
        // first of them.
        PaceCase{"tickMsAfterFramesWithout",
                 ReplaySource::Speed::Recorded,
                 {{fitsCard("EXPTIME", "1.0")}, ticked(7000), ticked(9000)},
                 {0, 2000, 4000},
                 {1000, 2000, 2000},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Which way up ----

struct RowOrderCase {
  const char* name;
  std::vector<std::string> cards;
  bool storedTopDown;
};
class ReplayRowOrder : public ::testing::TestWithParam<RowOrderCase> {};

TEST_P(ReplayRowOrder, TheFrameIsTheWayUpItsRowOrderSays) {
  ScratchDir scratch;
  const std::filesystem::path dir = scratch.path() / "frames";
  std::filesystem::create_directory(dir);
  writeFrame(dir / "a.fits", 5, GetParam().cards, GetParam().storedTopDown);
  const Played p = play(dir, ReplaySource::Speed::Max, 3);
  ASSERT_EQ(p.frames.size(), 1u) << p.said;
  int wrong = 0;
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kColumns; ++x) wrong += p.frames[0].at(y, x) != levelOf(5, x, y);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ReplayRowOrder,
    ::testing::Values(RowOrderCase{"topDown", {fitsCard("ROWORDER", "'TOP-DOWN'")}, true},
                      RowOrderCase{"bottomUp", {fitsCard("ROWORDER", "'BOTTOM-UP'")}, false},
                      RowOrderCase{"noRowOrderIsBottomUp", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The end ----

TEST(ReplayEnd, CountsTheFramesReplayedNotTheFiles) {
  ScratchDir scratch;
  const std::filesystem::path dir = scratch.path() / "frames";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 3; ++i) writeFrame(dir / ("f" + std::to_string(i) + ".fits"), i, ticked(0));
  {
    // Two files that are not frames: a 16-bit image and no FITS at all.
    const std::vector<std::uint8_t> other =
        makeFits(USHORT_IMG, {64, 48}, [](long x, long) { return 100.0 * x; });
    std::FILE* f = std::fopen((dir / "g.fits").c_str(), "wb");
    std::fwrite(other.data(), 1, other.size(), f);
    std::fclose(f);
    f = std::fopen((dir / "h.fits").c_str(), "wb");
    std::fputs("not a FITS file", f);
    std::fclose(f);
  }
  const Played p = play(dir, ReplaySource::Speed::Max, 20);
  EXPECT_EQ(p.replayed, 3u);
  EXPECT_NE(p.said.find("ended after 3 frames (2 files passed over)\n"), std::string::npos)
      << p.said;
  EXPECT_NE(p.said.find("passes over " + (dir / "g.fits").string()), std::string::npos) << p.said;
}

// ---- What the cycle shows ----

struct ExposureWitness final : FrameObserver {
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& f) override { exposures.push_back(f.exposureMs); }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::vector<double> exposures;
};

// The frames' own EXPTIME is what every observer (guide log, recorder) hears, not the
// panel's exposure.
TEST(ReplayExposure, ShownFramesCarryTheirFilesExposure) {
  GuidingSite site;  // no simulated camera: the replay is the only one
  const std::filesystem::path dir = site.dir.path() / "frames";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 3; ++i) {
    writeFrame(dir / ("f" + std::to_string(i) + ".fits"), i,
               {fitsCard("TICKMS", std::to_string(1000 + 4000 * i)), fitsCard("EXPTIME", "4.0")});
  }
  std::FILE* errors = std::tmpfile();
  ReplaySource replay(dir.string(), ReplaySource::Speed::Max, site.clock,
                      ErrorReport("astreval", errors));
  ExposureWitness witness;
  site.devices = std::make_unique<Devices>(Devices{site.camera.get(), site.clock, site.boxes,
                                                   GuidingSite::allPortsOn(site.line.slavePath())});
  site.devices->frameSource = &replay;
  site.devices->observers = {&witness};
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.view().stopTimer();
  site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
  site.view().onTick();
  for (int i = 0; i < 10; ++i) site.frame();
  site.close();
  std::fclose(errors);
  ASSERT_EQ(witness.exposures.size(), 3u);
  for (const double ms : witness.exposures) EXPECT_DOUBLE_EQ(ms, 4000.0);
}

}  // namespace
}  // namespace astreval::testing
