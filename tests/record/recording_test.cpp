// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QProcess>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record/frame_recorder.h"
#include "record/replay_source.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// What one frame came to, as the program left it.
struct Seen {
  std::int16_t starX, starY, starPixels;
  std::uint32_t tick;
  int frameX, frameY;  // the star in frame pixels
  bool operator==(const Seen& o) const {
    return starX == o.starX && starY == o.starY && starPixels == o.starPixels &&
           frameX == o.frameX && frameY == o.frameY;
  }
};

// Notes every shown frame, as the test's own witness beside the recorder.
struct Witness final : FrameObserver {
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& f) override {
    last = f.frame;
    seen.push_back(
        {f.starX, f.starY, f.starPixels, f.tick, f.windowLeft + f.starX, f.windowTop + f.starY});
  }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::vector<Seen> seen;
  FrameBuffer last;
};

struct GuidedRun {
  std::vector<std::uint8_t> bytes;  // what crossed the mount's line
  std::vector<Seen> seen;
};

constexpr int kGuidedFrames = 24;

// The same actions on either camera: start-up, two frames, a click on the star, a frame,
// "Track", then guided frames while the sky wanders under the telescope (the simulated
// camera's sky; a replay does not look at it).
GuidedRun guide(GuidingSite& site, Witness& witness) {
  site.startTracking();
  GuidedRun run;
  for (int i = 0; i < kGuidedFrames; ++i) {
    site.sky.setPointing({4.0 * std::sin(i * 0.6), 3.0 * std::cos(i * 0.45)});
    site.frame();
    readLine(site.line, run.bytes, run.bytes.size() + 4);
  }
  site.view().trackButton().click();
  run.seen = witness.seen;
  return run;
}

// Opens the site with these observers and, when given, a replay as the camera.
void openWith(GuidingSite& site, std::vector<FrameObserver*> observers, FrameSource* source) {
  site.devices = std::make_unique<Devices>(Devices{site.camera.get(), site.clock, site.boxes,
                                                   GuidingSite::allPortsOn(site.line.slavePath())});
  site.devices->frameSource = source;
  site.devices->observers = std::move(observers);
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.view().stopTimer();
}

struct Recorded {
  GuidedRun run;
  FrameBuffer lastFrame;
  std::filesystem::path dir;
  std::uint64_t written = 0;
};

Recorded recordRun(const std::filesystem::path& dir) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  Witness witness;
  FrameRecorder recorder(dir.string(), "astreval test", ErrorReport());
  openWith(site, {&recorder, &witness}, nullptr);
  Recorded r;
  r.run = guide(site, witness);
  r.lastFrame = witness.last;
  r.dir = dir;
  site.close();
  recorder.finish();
  r.written = recorder.written();
  return r;
}

TEST(Recording, ReplayingARecordedRunSendsTheSameBytesFrameForFrame) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("astreval-replay-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Recorded recorded = recordRun(dir);
  ASSERT_EQ(recorded.written, recorded.run.seen.size());
  ASSERT_EQ(recorded.run.bytes.size(), 4u * kGuidedFrames);

  GuidingSite site;  // no simulated camera: the replay is the only one
  Witness witness;
  ReplaySource replay(dir.string(), ReplaySource::Speed::Max, site.clock, ErrorReport());
  openWith(site, {&witness}, &replay);
  const GuidedRun replayed = guide(site, witness);
  site.close();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(replayed.seen.size(), recorded.run.seen.size());
  for (std::size_t i = 0; i < replayed.seen.size(); ++i)
    EXPECT_EQ(replayed.seen[i], recorded.run.seen[i]) << "frame " << i + 1;
  EXPECT_EQ(replayed.bytes, recorded.run.bytes);
  // The run was no string of zeros: the corrections varied.
  int moving = 0;
  for (std::size_t i = 0; i < recorded.run.bytes.size(); i += 4)
    moving += recorded.run.bytes[i] >= 4;
  EXPECT_GT(moving, kGuidedFrames / 3);
}

// fitsverify, the FITS format's own checker, finds nothing wrong with a recorded frame,
// and a header read by a reader of our own in Python (80-character cards in 2880-byte
// blocks) holds what the frame was.
TEST(Recording, RecordedFramesPassFitsverifyAndCarryTheirCards) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("astreval-fits-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Recorded recorded = recordRun(dir);
  const std::size_t last = recorded.run.seen.size();
  FrameRecorder paths(dir.string(), "", ErrorReport());
  for (const std::size_t n : {std::size_t{1}, last}) {
    QProcess verify;
    verify.start("fitsverify", {QString::fromStdString(paths.pathOf(n))});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const std::string out = verify.readAllStandardOutput().toStdString();
    EXPECT_EQ(verify.exitCode(), 0) << out;
    EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos) << out;
  }

  const char* const reader = R"PY(
import sys, re
data = open(sys.argv[1], "rb").read()
cards = {}
for i in range(0, len(data), 80):
    card = data[i:i + 80].decode("ascii")
    key = card[:8].strip()
    if key == "END": break
    if card[8:10] == "= ":
        value = card[10:].split("/")[0].strip() if not card[10:].strip().startswith("'") \
            else card[10:].strip().split("'")[1].strip()
        cards[key] = value
header = (i // 2880 + 1) * 2880
pixels = data[header:header + 320 * 240]
for k in ("BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "DATE-OBS", "EXPTIME", "STARX", "STARY",
          "CORR1", "CORR2", "CORR3", "CORR4", "TRACKING"):
    print(k, cards.get(k, "-"))
print("DATEFORM", bool(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", cards["DATE-OBS"])))
print("MAXPIXEL", max(pixels))
print("WEIGHTED", sum(i * p for i, p in enumerate(pixels)))
print("PIXELS", len(pixels))
)PY";
  const std::filesystem::path script = dir / "cards.py";
  std::ofstream(script) << reader;
  QProcess python;
  python.start("/usr/bin/python3", {QString::fromStdString(script.string()),
                                    QString::fromStdString(paths.pathOf(last))});
  ASSERT_TRUE(python.waitForFinished(60000));
  std::istringstream out(python.readAllStandardOutput().toStdString());
  std::map<std::string, std::string> cards;
  std::string key, value;
  while (out >> key >> value) cards[key] = value;
  std::filesystem::remove_all(dir);

  EXPECT_EQ(cards["BITPIX"], "8");
  EXPECT_EQ(cards["NAXIS"], "2");
  EXPECT_EQ(cards["NAXIS1"], "320");
  EXPECT_EQ(cards["NAXIS2"], "240");
  EXPECT_EQ(cards["DATEFORM"], "True");
  EXPECT_GT(std::stod(cards["EXPTIME"]), 0.0);
  EXPECT_EQ(cards["PIXELS"], std::to_string(320 * 240));
  EXPECT_LE(std::stoi(cards["MAXPIXEL"]), 63);
  // The pixels are the last frame's, stored bottom row first.
  long long weighted = 0;
  for (int y = 0; y < FrameBuffer::kRows; ++y)
    for (int x = 0; x < FrameBuffer::kColumns; ++x)
      weighted += static_cast<long long>((FrameBuffer::kRows - 1 - y) * FrameBuffer::kColumns + x) *
                  recorded.lastFrame.at(y, x);
  EXPECT_EQ(cards["WEIGHTED"], std::to_string(weighted));
  EXPECT_EQ(cards["TRACKING"], "T");
  // The last frame's star and bytes, as the program had them.
  const Seen& star = recorded.run.seen.back();
  EXPECT_EQ(cards["STARX"], std::to_string(star.frameX));
  EXPECT_EQ(cards["STARY"], std::to_string(star.frameY));
  const std::vector<std::uint8_t>& bytes = recorded.run.bytes;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cards["CORR" + std::to_string(i + 1)],
              std::to_string(bytes[bytes.size() - 4 + static_cast<std::size_t>(i)]));
  }
}

TEST(Recording, AFolderThatCannotBeMadeCostsOneLineAndGuidingGoesOn) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  std::ofstream(site.dir.path() / "blocker") << "a file, not a folder";
  std::FILE* errors = std::tmpfile();
  FrameRecorder recorder((site.dir.path() / "blocker" / "frames").string(), "astreval",
                         ErrorReport("astreval", errors));
  EXPECT_FALSE(recorder.ok());
  Witness witness;
  openWith(site, {&witness}, nullptr);
  const GuidedRun run = guide(site, witness);
  EXPECT_EQ(run.bytes.size(), 4u * kGuidedFrames);
  EXPECT_TRUE(parseLine(run.bytes).ok);
  site.close();
  std::fflush(errors);
  std::rewind(errors);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, errors);
  const std::string said(text, n);
  std::fclose(errors);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("frames not recorded in"), std::string::npos) << said;
}

// At the recorded cadence a frame is not handed over before as much time has passed since
// the first as passed between them when recorded, and not a step later than that.
TEST(Recording, ReplayKeepsTheRecordedCadence) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("astreval-cadence-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Recorded recorded = recordRun(dir);

  GuidingSite site;
  Witness witness;
  ReplaySource replay(dir.string(), ReplaySource::Speed::Recorded, site.clock, ErrorReport());
  openWith(site, {&witness}, &replay);
  site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
  site.view().onTick();
  // Steps every 10 ms of the test clock, far more often than frames were recorded.
  for (int i = 0; i < 400 && witness.seen.size() < recorded.run.seen.size(); ++i) {
    site.clock.advance(10);
    site.view().acquisitionStep();
  }
  site.close();
  std::filesystem::remove_all(dir);

  const std::vector<Seen>& played = witness.seen;
  const std::vector<Seen>& made = recorded.run.seen;
  ASSERT_EQ(played.size(), made.size());
  for (std::size_t i = 1; i < played.size(); ++i) {
    const std::int32_t due = static_cast<std::int32_t>(made[i].tick - made[0].tick);
    const std::int32_t got = static_cast<std::int32_t>(played[i].tick - played[0].tick);
    EXPECT_GE(got, due) << "frame " << i + 1;
    EXPECT_LT(got, due + 10) << "frame " << i + 1;  // within one step
  }
}

}  // namespace
}  // namespace astreval::testing
