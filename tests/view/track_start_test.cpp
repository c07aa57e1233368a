// SPDX-License-Identifier: GPL-3.0-or-later
// "Track" takes its reference only from a star measured where the tracking window is:
// pressed before one (before the first frame, after the first frame, whose automatic
// threshold finds no star pixel, or just after moving the window) it waits, and
// the first frame that measures a star becomes the reference. Seen from outside: the
// button's caption, the reference, what the guide log is told, and the correction bytes
// on the serial line (a pseudo-terminal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "guiding/frame_observer.h"
#include "monitors/energy_window.h"
#include "tests/support/guiding_site.h"
#include "ui/label_button.h"

namespace astreval::testing {
namespace {

// The simulated sky's guide star, in frame pixels, with the telescope where it starts.
constexpr int kStarX = 160;
constexpr int kStarY = 120;

// What the guide log would be told of tracking's start.
struct StartWitness final : FrameObserver {
  struct Start {
    int referenceX, referenceY;
    int starX, starY;  // frame pixels: window + star as measured
  };
  void trackingStarted(const ShownFrame& last) override {
    starts.push_back({last.referenceX, last.referenceY, last.windowLeft + last.starX,
                      last.windowTop + last.starY});
  }
  void frameShown(const ShownFrame&) override {}
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::vector<Start> starts;
};

void firstTick(GuidingSite& site) {
  site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
  site.view().onTick();
}

struct Situation {
  const char* name;
  // Run before "Track" is pressed.
  std::function<void(GuidingSite&)> before;
  bool waits;  // false: tracking starts at the press, from the star just measured
};

class TrackStart : public ::testing::TestWithParam<Situation> {
 protected:
  void SetUp() override {
    site.makeCamera(SimCamera::Settings{});
    site.open();
    site.devices->observers.push_back(&witness);
  }
  StartWitness witness;  // outlives the site, whose view tells it of the end
  GuidingSite site;
};

TEST_P(TrackStart, TheReferenceIsAMeasuredStar) {
  const Situation& s = GetParam();
  CameraView& view = site.view();
  s.before(site);
  site.line.readAvailable();  // nothing is sent before tracking, but start clean
  view.trackButton().click();
  EXPECT_EQ(view.tracking(), !s.waits);
  EXPECT_EQ(view.trackWaiting(), s.waits);
  EXPECT_EQ(view.trackButton().caption(),
            s.waits ? QStringLiteral("En attente") : QStringLiteral("Track ON"));
  EXPECT_EQ(witness.starts.size(), s.waits ? 0u : 1u);
  ASSERT_NE(view.energyWindow(), nullptr);
  EXPECT_TRUE(view.energyWindow()->isVisible());

  int waited = 0;
  while (!view.tracking() && waited < 4) {
    site.frame();
    ++waited;
    if (!view.tracking()) {
      EXPECT_TRUE(site.line.readAvailable().empty()) << "frame " << waited;
    }
  }
  ASSERT_TRUE(view.tracking()) << "no star after " << waited << " frames";
  EXPECT_EQ(view.trackButton().caption(), QStringLiteral("Track ON"));
  EXPECT_FALSE(view.trackWaiting());
  // The reference is the star: not the window's corner, not an offset measured elsewhere.
  EXPECT_LE(std::abs(site.state.referenceX - kStarX), 3) << site.state.referenceX;
  EXPECT_LE(std::abs(site.state.referenceY - kStarY), 3) << site.state.referenceY;
  ASSERT_EQ(witness.starts.size(), 1u);
  EXPECT_EQ(witness.starts[0].referenceX, site.state.referenceX);
  EXPECT_EQ(witness.starts[0].referenceY, site.state.referenceY);
  EXPECT_EQ(witness.starts[0].starX, site.state.referenceX);  // the log's lock = its star
  EXPECT_EQ(witness.starts[0].starY, site.state.referenceY);
  // The frame that gave the reference guided nothing.
  EXPECT_TRUE(site.line.readAvailable().empty());

  // Guided frames on a still sky: small corrections, never the full second.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 4; ++i) site.frame();
  readLine(site.line, bytes, 16);
  ASSERT_EQ(bytes.size(), 16u);
  ASSERT_TRUE(parseLine(bytes).ok);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    EXPECT_LT(bytes[i] >> 2, 16) << "RA, frame " << i / 4;
    EXPECT_LT(bytes[i + 2] >> 2, 16) << "Dec, frame " << i / 4;
  }
}

void nothing(GuidingSite&) {}
void frames(GuidingSite& site, int n) {
  for (int i = 0; i < n; ++i) site.frame();
}

INSTANTIATE_TEST_SUITE_P(
    Presses, TrackStart,
    ::testing::Values(Situation{"BeforeTheFirstFrame", nothing, true},
                      // The first frame's threshold comes from no earlier frame: it finds no star.
                      Situation{"AfterTheFirstFrame", firstTick, true},
                      // The last star was measured in the window's old place: its offset means
                      // nothing in the new one.
                      Situation{"JustAfterMovingTheWindow",
                                [](GuidingSite& site) {
                                  firstTick(site);
                                  frames(site, 2);
                                  site.clickAt(kStarX - 10, kStarY - 10);  // the star stays inside
                                },
                                true},
                      Situation{"OnAMeasuredStar",
                                [](GuidingSite& site) {
                                  firstTick(site);
                                  frames(site, 2);
                                },
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// Pressed again before the star came: no tracking, nothing sent, nothing logged.
TEST(TrackWait, ASecondPressCancelsIt) {
  StartWitness witness;  // outlives the site
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.devices->observers.push_back(&witness);
  CameraView& view = site.view();
  view.trackButton().click();
  ASSERT_TRUE(view.trackWaiting());
  view.trackButton().click();
  EXPECT_FALSE(view.trackWaiting());
  EXPECT_EQ(view.trackButton().caption(), QStringLiteral("Track"));
  EXPECT_FALSE(view.energyWindow()->isVisible());
  firstTick(site);
  frames(site, 4);
  EXPECT_FALSE(view.tracking());
  EXPECT_TRUE(site.line.readAvailable().empty());
  EXPECT_TRUE(witness.starts.empty());
}

// The camera lost while Track waits: no star can come, the wait ends with the button
// back to "Track".
TEST(TrackWait, EndsWhenTheCameraIsLost) {
  std::uint64_t edgesAtStart = 0;
  {
    GuidingSite probe;
    probe.makeCamera(SimCamera::Settings{});
    probe.open();
    edgesAtStart = probe.camera->handshakeEdges();
  }
  GuidingSite site;
  SimCamera::Settings failing;
  failing.faultAfterEdges = edgesAtStart + 10;  // early in the first frame
  site.makeCamera(failing);
  site.open();
  CameraView& view = site.view();
  ASSERT_TRUE(view.cameraPresent());
  view.trackButton().click();
  ASSERT_TRUE(view.trackWaiting());
  firstTick(site);
  ASSERT_FALSE(view.cameraPresent());
  EXPECT_FALSE(view.trackWaiting());
  EXPECT_FALSE(view.tracking());
  EXPECT_EQ(view.trackButton().caption(), QStringLiteral("Track"));
  EXPECT_FALSE(view.energyWindow()->isVisible());
  EXPECT_TRUE(site.line.readAvailable().empty());
}

}  // namespace
}  // namespace astreval::testing
