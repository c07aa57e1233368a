// SPDX-License-Identifier: GPL-3.0-or-later
// The INDI camera source against a real indiserver and its CCD simulator: frames come at
// the exposure's cadence, fitted to 320 x 240 in levels 0..63; the faults end in a lost
// camera, once, and never in a hang.
#include "indi/indi_camera_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "indi/indi_client.h"
#include "measure/measure_star.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/indi_server.h"
#include "tests/support/measure_into_state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/star_catalogue.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::IndiServer;
using testing::runEventsFor;
using testing::waitUntil;

const std::string kCcd = "CCD Simulator";  // indi_simulator_ccd

std::string allLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

int linesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// The program's side: a client and the camera source on it, its lines kept, driven the
// way the acquisition cycle drives it: settings every step, a frame taken when ready, and
// then the word of how long its correction moves the mount.
struct Camera {
  explicit Camera(int port, std::string device = kCcd,
                  std::uint32_t blobTimeoutMs = IndiCameraSource::kBlobTimeoutMs,
                  std::uint32_t giveUpMs = IndiCameraSource::kGiveUpMs)
      : client("localhost", port),
        source(client, std::move(device), clock,
               ErrorReport("astreval", [this](const std::string& line) { lines.push_back(line); }),
               blobTimeoutMs, giveUpMs) {
    source.start();
    client.start();
  }

  // One step of the cycle every 20 ms until a frame came, the camera was lost or the
  // bound passed.
  FrameStatus nextFrame(double exposureMs, std::chrono::milliseconds bound = 20s) {
    FrameStatus status = FrameStatus::Pending;
    waitUntil(
        [&] {
          if (source.prepare(settings, exposureMs) == LinkResult::Lost) {
            status = FrameStatus::Lost;
            return true;
          }
          status = source.takeFrame(frame, dark, darkRequested).status;
          if (status == FrameStatus::Ready) {
            source.frameTaken();
            source.nextExposureAfter(motion);  // the frame's correction was sent
          }
          if (status != FrameStatus::Pending) return true;
          runEventsFor(20ms);
          return false;
        },
        bound);
    return status;
  }

  SystemTickClock clock;
  std::chrono::milliseconds motion{0};  // how long each frame's correction moves the mount
  CameraSettings settings;
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  std::vector<std::string> lines;
  IndiClient client;
  IndiCameraSource source;
};

TEST(IndiCamera, FramesComeAtTheExposuresCadenceFittedTo320x240In64Levels) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s))
      << allLines(camera.lines) << server.log();

  const double exposureMs = 500.0;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(camera.nextFrame(exposureMs), FrameStatus::Ready)
        << allLines(camera.lines) << server.log();
    arrivals.push_back(std::chrono::steady_clock::now());
    EXPECT_LE(*std::max_element(camera.frame.data(), camera.frame.data() + FrameBuffer::kPixels),
              63);
  }
  // One exposure at a time, each the panel's, in seconds: a frame never comes sooner than
  // an exposure after the one before.
  EXPECT_EQ(camera.source.exposuresStarted(), 5u);  // the four, and the next under way
  EXPECT_DOUBLE_EQ(camera.source.lastExposureSeconds(), 0.5);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 500ms) << "frame " << i;
  }
  // The simulator's 1280 x 1024 sensor: binned 4 x 4 by the driver, the 320 x 256 it sends
  // cropped to the middle 240 rows here.
  EXPECT_EQ(camera.source.driverBinning(), 4);
  EXPECT_EQ(camera.source.geometry(), (FrameGeometry{1, 320, 256, 0, -8}));
  EXPECT_EQ(camera.source.framesRejected(), 0u);
  EXPECT_EQ(linesWith(camera.lines, "sends 320 x 256 images (binned 4 x 4 by the driver)"), 1)
      << allLines(camera.lines);
}

// Beside a mount: the next exposure begins only once the motion of the frame's correction
// is over, so a frame never shows a correction still under way; the steps in between
// (a prepare every 20 ms) do not begin it either.
TEST(IndiCamera, TheNextExposureWaitsForTheMountsMotionToEnd) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s)) << allLines(camera.lines);
  ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  camera.motion = 700ms;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 900ms) << "frame " << i;  // 700 ms, then 200 ms
  }
  // The last frame's exposure begins only after its motion, whatever the steps ask.
  EXPECT_EQ(camera.source.exposuresStarted(), 4u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(camera.source.prepare(camera.settings, 200.0), LinkResult::Ok);
    runEventsFor(20ms);
  }
  EXPECT_EQ(camera.source.exposuresStarted(), 4u);
  EXPECT_TRUE(waitUntil([&] { return camera.source.exposuresStarted() == 5u; }, 5s));
  // With nothing moving, the next one begins as the frame is taken.
  camera.motion = 0ms;
  ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  EXPECT_EQ(camera.source.exposuresStarted(), 6u);
}

// The simulator has no star catalogue here: its sky is noise. The measurement finds no
// star in it (too few or too many pixels near the peak), and nothing goes wrong.
TEST(IndiCamera, ANoiseOnlySkyGivesNoStarWithoutError) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s))
      << allLines(camera.lines) << server.log();
  ProgramState state;
  state.referenceX = 160;
  state.referenceY = 120;
  state.windowLeft = 110;
  state.windowTop = 70;
  MeasureCounters counters;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
    measureIntoState(camera.frame, camera.dark, MeasureFlags{false, true, false}, state, counters);
    EXPECT_TRUE(state.starPixels < 5 || state.starPixels > 200) << state.starPixels;
    // The lost-star rule holds the reference: no correction follows.
    EXPECT_EQ(state.windowLeft + state.starX, state.referenceX);
    EXPECT_EQ(state.windowTop + state.starY, state.referenceY);
  }
  EXPECT_FALSE(camera.source.lost());
  EXPECT_EQ(camera.source.framesRejected(), 0u);
  EXPECT_EQ(linesWith(camera.lines, "lost"), 0) << allLines(camera.lines);
}

}  // namespace
}  // namespace astreval

namespace astreval {
namespace {

// The camera is lost once, and says so in one line; from then on every step hears it at
// once, without waiting on the network.
void expectLostOnce(Camera& camera, const std::string& why) {
  EXPECT_TRUE(camera.source.lost());
  EXPECT_EQ(linesWith(camera.lines, "is lost"), 1) << allLines(camera.lines);
  // Away first, said once, then lost, each with why.
  EXPECT_EQ(linesWith(camera.lines, "is away"), 1) << allLines(camera.lines);
  EXPECT_EQ(linesWith(camera.lines, why), 2) << allLines(camera.lines);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(camera.source.prepare(camera.settings, 200.0), LinkResult::Lost);
    EXPECT_EQ(camera.source.takeFrame(camera.frame, camera.dark, camera.darkRequested).status,
              FrameStatus::Lost);
  }
  runEventsFor(300ms);
  EXPECT_EQ(linesWith(camera.lines, "is lost"), 1) << allLines(camera.lines);
}

TEST(IndiCameraFaults, TheServerGoingAwayMidExposureLosesTheCameraOnce) {
  IndiServer server{{"indi_simulator_ccd"}};
  // Away, and not back within the give-up time: lost.
  Camera camera(server.port(), kCcd, IndiCameraSource::kBlobTimeoutMs, 1000);
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s)) << allLines(camera.lines);
  // The frame of a short exposure; taking it starts a long one, and the server dies.
  ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  ASSERT_EQ(camera.nextFrame(5000.0), FrameStatus::Ready) << allLines(camera.lines);
  ASSERT_DOUBLE_EQ(camera.source.lastExposureSeconds(), 5.0);
  runEventsFor(300ms);
  server.kill();
  EXPECT_EQ(camera.nextFrame(5000.0, 10s), FrameStatus::Lost) << allLines(camera.lines);
  expectLostOnce(camera, "went away");
}

TEST(IndiCameraFaults, TheDeviceDisconnectedMidExposureLosesTheCameraOnce) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port(), kCcd, IndiCameraSource::kBlobTimeoutMs, 1000);
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s)) << allLines(camera.lines);
  ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  ASSERT_EQ(camera.nextFrame(5000.0), FrameStatus::Ready) << allLines(camera.lines);
  ASSERT_DOUBLE_EQ(camera.source.lastExposureSeconds(), 5.0);
  runEventsFor(300ms);
  camera.client.sendSwitch(kCcd, "CONNECTION", "DISCONNECT");
  EXPECT_EQ(camera.nextFrame(5000.0, 10s), FrameStatus::Lost) << allLines(camera.lines);
  expectLostOnce(camera, "was disconnected");
}

// The server is told to keep the camera's images to itself: the exposure ends, no BLOB
// comes, and the wait for it is bounded by the exposure and the timeout.
TEST(IndiCameraFaults, AnImageThatNeverComesLosesTheCameraAfterTheTimeout) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port(), kCcd, 1500, 1000);
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s)) << allLines(camera.lines);
  // Before the first exposure: the source asked for the images long before.
  camera.client.send(IndiBlobModeRequest{kCcd, "", false});
  runEventsFor(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(camera.nextFrame(200.0, 10s), FrameStatus::Lost) << allLines(camera.lines);
  // 200 ms, then 1500 ms, then away for the 1000 ms of the give-up time
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2700ms);
  // The one that timed out, and one more asked while away (its image could bring it
  // back), given up before its own deadline.
  EXPECT_EQ(camera.source.exposuresStarted(), 2u);
  EXPECT_EQ(camera.source.framesReceived(), 0u);
  expectLostOnce(camera, "no image came 1.5 s after its exposure should have ended");
}

TEST(IndiCameraFaults, NoServerIsSaidOnceWithTheCommandThatStartsOne) {
  const int port = testing::freeLocalPort();
  Camera camera(port);
  ASSERT_TRUE(waitUntil([&] { return !camera.lines.empty(); }, 10s));
  EXPECT_EQ(camera.nextFrame(200.0, 500ms), FrameStatus::Pending);
  EXPECT_FALSE(camera.source.lost());
  ASSERT_EQ(camera.lines.size(), 1u) << allLines(camera.lines);
  EXPECT_NE(camera.lines[0].find("no INDI server answers at localhost:" + std::to_string(port) +
                                 "; start one with the camera's driver, for instance: "
                                 "indiserver -p " +
                                 std::to_string(port) + " indi_simulator_ccd"),
            std::string::npos)
      << camera.lines[0];
}

TEST(IndiCameraFaults, AWrongDeviceNameIsSaidWithTheDevicesTheServerHas) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port(), "CCD Simulatr");
  ASSERT_TRUE(waitUntil([&] { return linesWith(camera.lines, "has no device") > 0; }, 15s))
      << allLines(camera.lines);
  EXPECT_EQ(linesWith(camera.lines, "has no device \"CCD Simulatr\"; it has \"CCD Simulator\""), 1)
      << allLines(camera.lines);
  EXPECT_EQ(camera.nextFrame(200.0, 300ms), FrameStatus::Pending);
  EXPECT_FALSE(camera.source.lost());
}

// The panel's shortest exposure (code 96: 0.38 ms) is below what the simulator takes.
TEST(IndiCamera, AnExposureShorterThanTheCamerasShortestIsSentAsItsShortestSaidOnce) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s)) << allLines(camera.lines);
  const IndiProperty* exposure = camera.client.property(kCcd, "CCD_EXPOSURE");
  ASSERT_NE(exposure, nullptr);
  const double shortest = exposure->element("CCD_EXPOSURE_VALUE")->min;
  ASSERT_GT(shortest, 0.0003846);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(camera.nextFrame(0.3846), FrameStatus::Ready) << allLines(camera.lines);
    EXPECT_DOUBLE_EQ(camera.source.lastExposureSeconds(), shortest);
  }
  EXPECT_EQ(linesWith(camera.lines, "is sent as"), 1) << allLines(camera.lines);
  // Within the camera's range nothing is changed.
  ASSERT_EQ(camera.nextFrame(250.0), FrameStatus::Ready);
  EXPECT_DOUBLE_EQ(camera.source.lastExposureSeconds(), 0.25);
}

// The fine mode: the driver is asked for no binning, the sensor's own 1280 x 1024 image
// is kept beside the frame, which is the same image binned 4 x 4 here; off again, the
// driver bins and no image is kept.
TEST(IndiCamera, TheFineModeAsksForTheSensorsOwnPixelsAndKeepsThem) {
  IndiServer server{{"indi_simulator_ccd"}};
  Camera camera(server.port());
  ASSERT_TRUE(waitUntil([&] { return camera.source.ready(); }, 15s))
      << allLines(camera.lines) << server.log();
  camera.source.setFine(true);
  // The exposure under way when the mode changed may still come binned.
  for (int i = 0; i < 3 && camera.source.geometry().factor != 4; ++i)
    ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  EXPECT_EQ(camera.source.driverBinning(), 1);
  EXPECT_EQ(camera.source.sensorGeometry(), (FrameGeometry{4, 320, 256, 0, -8}));
  const SensorImage* image = camera.source.sensorImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 1024);
  FrameFitter fitter;
  FrameBuffer fitted;
  fitter.fit(*image, camera.settings.contrast, camera.settings.whiteBalance, fitted);
  EXPECT_TRUE(fitted == camera.frame) << "the frame is the kept image, binned";

  camera.source.setFine(false);
  EXPECT_EQ(camera.source.sensorImage(), nullptr);
  for (int i = 0; i < 3 && camera.source.geometry().factor != 1; ++i)
    ASSERT_EQ(camera.nextFrame(200.0), FrameStatus::Ready) << allLines(camera.lines);
  EXPECT_EQ(camera.source.driverBinning(), 4);
  EXPECT_EQ(camera.source.sensorImage(), nullptr);
}

}  // namespace
}  // namespace astreval
