// SPDX-License-Identifier: GPL-3.0-or-later
// The camera link's own operations, unchanged, against the simulated camera.
#include <gtest/gtest.h>

#include <cmath>

#include "camera/camera_link.h"
#include "sim/sim_camera.h"
#include "sim/sky.h"

namespace astreval {
namespace {

SimCamera::Settings cameraWith(bool present, bool bidirectional,
                               std::optional<std::uint64_t> faultAfter = std::nullopt) {
  SimCamera::Settings s;
  s.present = present;
  s.bidirectionalPort = bidirectional;
  s.faultAfterEdges = faultAfter;
  return s;
}

struct Rig {
  explicit Rig(SimCamera::Settings settings = {}, SkySettings skySettings = {})
      : sky(skySettings), camera(sky, clock, settings), link(camera, clock) {}
  TestTickClock clock{1000};
  Sky sky;
  SimCamera camera;
  CameraLink link;
  FrameBuffer live;
  FrameBuffer dark;
  bool darkRequested = false;

  FrameRead read(bool bidirectional) {
    return bidirectional ? link.readFrameBidirectional(live, dark, darkRequested)
                         : link.readFrameUnidirectional(live, dark, darkRequested);
  }
};

TEST(SimCamera, IsDetectedOnlyWhenPresent) {
  Rig present;
  EXPECT_TRUE(present.link.detectCamera());
  Rig absent(cameraWith(false, true));
  EXPECT_FALSE(absent.link.detectCamera());
}

TEST(SimCamera, ProbeAnswersThePortMode) {
  for (const bool bidirectional : {true, false}) {
    Rig rig(cameraWith(true, bidirectional));
    ASSERT_TRUE(rig.link.detectCamera());
    const ProbeResult probe = rig.link.probePortMode();
    EXPECT_EQ(probe.result, LinkResult::Ok);
    EXPECT_EQ(probe.bidirectional, bidirectional);
  }
}

TEST(SimCamera, UploadSetsTheRegisters) {
  Rig rig;
  CameraSettings settings;
  settings.brightness = 0x1A5;  // only the low byte travels
  settings.contrast = 123;
  settings.whiteBalance = 77;
  ASSERT_EQ(rig.link.uploadSettings(settings), LinkResult::Ok);
  const SimCamera::Registers& r = rig.camera.registers();
  EXPECT_EQ(r.brightness, 0xA5);
  EXPECT_EQ(r.lines, 240);
  EXPECT_EQ(r.pixelsPerLine, 80);
  EXPECT_EQ(r.top, 2);
  EXPECT_EQ(r.left, 8);
  EXPECT_EQ(r.contrast, 123);
  EXPECT_EQ(r.whiteBalance, 77);
}

class SimCameraFrames : public ::testing::TestWithParam<bool> {};

// Several frames in a row, each as the guider does it: upload, read, pulse. The frame
// stored is the one the camera rendered, pixel for pixel, and shows the sky upright.
TEST_P(SimCameraFrames, ArriveAsRendered) {
  const bool bidirectional = GetParam();
  SkySettings skySettings;
  skySettings.guideStarX = 250.0;  // off centre on both axes: a turned frame would show
  skySettings.guideStarY = 60.0;
  Rig rig(cameraWith(true, bidirectional), skySettings);
  ASSERT_TRUE(rig.link.detectCamera());
  ASSERT_EQ(rig.link.probePortMode().bidirectional, bidirectional);

  CameraSettings settings;
  settings.contrast = 200;
  settings.whiteBalance = 150;
  for (int frame = 0; frame < 3; ++frame) {
    settings.brightness = static_cast<std::uint16_t>(170 + 15 * frame);
    ASSERT_EQ(rig.link.uploadSettings(settings), LinkResult::Ok);
    rig.darkRequested = frame == 1;
    const FrameRead read = rig.read(bidirectional);
    rig.link.pulseControl();
    ASSERT_EQ(read.result, LinkResult::Ok);
    EXPECT_EQ(read.darkServed, frame == 1);
    ASSERT_EQ(rig.camera.framesSent(), static_cast<std::uint64_t>(frame + 1));
    EXPECT_TRUE(rig.live == rig.camera.lastFrame()) << "frame " << frame;
  }

  // The brightest pixel is the guide star's, where the sky put it.
  int best = 0;
  for (int i = 1; i < FrameBuffer::kPixels; ++i) {
    if (rig.live.data()[i] > rig.live.data()[best]) best = i;
  }
  EXPECT_NEAR(best % FrameBuffer::kColumns, 250, 2);
  EXPECT_NEAR(best / FrameBuffer::kColumns, 60, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimCameraFrames, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Bidirectional" : "Nibbles"; });

// In short exposure the register is the exposure; at 255 it is the time since the last
// frame was read, on the clock.
TEST(SimCamera, ExposureFollowsRegisterAndClock) {
  Rig rig;
  ASSERT_TRUE(rig.link.detectCamera());
  ASSERT_TRUE(rig.link.probePortMode().bidirectional);
  CameraSettings settings;
  settings.brightness = 210;
  ASSERT_EQ(rig.link.uploadSettings(settings), LinkResult::Ok);
  ASSERT_EQ(rig.read(true).result, LinkResult::Ok);
  rig.link.pulseControl();
  EXPECT_NEAR(rig.camera.lastExposureMs(), 381.52, 0.01);

  settings.brightness = 255;
  ASSERT_EQ(rig.link.uploadSettings(settings), LinkResult::Ok);
  rig.clock.advance(2000);
  ASSERT_EQ(rig.read(true).result, LinkResult::Ok);
  rig.link.pulseControl();
  // The upload's own polls took no clock time; the wait was 2000 ms.
  EXPECT_NEAR(rig.camera.lastExposureMs(), 2000.0, 5.0);
  const double longMean = [&] {
    double sum = 0;
    for (int i = 0; i < FrameBuffer::kPixels; ++i) sum += rig.live.data()[i];
    return sum / FrameBuffer::kPixels;
  }();

  settings.brightness = 100;
  ASSERT_EQ(rig.link.uploadSettings(settings), LinkResult::Ok);
  ASSERT_EQ(rig.read(true).result, LinkResult::Ok);
  double shortMean = 0;
  for (int i = 0; i < FrameBuffer::kPixels; ++i) shortMean += rig.live.data()[i];
  shortMean /= FrameBuffer::kPixels;
  EXPECT_GT(longMean, shortMean + 3.0);
}

// A camera that stops answering part way leaves the reader with Lost, in both modes and
// at any stage: the settings, the frame command, the middle of the pixels.
TEST(SimCamera, FaultMakesTheReaderLoseTheCamera) {
  struct Row {
    bool bidirectional;
    std::uint64_t afterEdges;
  };
  // Detection and probe take 7 edges, an upload 28, a frame command 4.
  for (const Row row : {Row{true, 7 + 10}, Row{true, 7 + 28 + 2}, Row{true, 7 + 28 + 4 + 20000},
                        Row{false, 7 + 28 + 4 + 100000}}) {
    Rig rig(cameraWith(true, row.bidirectional, row.afterEdges));
    ASSERT_TRUE(rig.link.detectCamera());
    ASSERT_EQ(rig.link.probePortMode().result, LinkResult::Ok);
    const LinkResult upload = rig.link.uploadSettings(CameraSettings{});
    const LinkResult frame =
        upload == LinkResult::Ok ? rig.read(row.bidirectional).result : LinkResult::Lost;
    EXPECT_EQ(frame, LinkResult::Lost) << row.afterEdges;
    EXPECT_TRUE(rig.camera.faulted());
    EXPECT_EQ(rig.camera.handshakeEdges(), row.afterEdges);
    EXPECT_EQ(rig.camera.framesSent(), 0u);
  }
}

}  // namespace
}  // namespace astreval
