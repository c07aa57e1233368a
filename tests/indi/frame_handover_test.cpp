// SPDX-License-Identifier: GPL-3.0-or-later
// A camera's frame from the wire to the cycle: the BLOB goes to its handler on the client's
// network thread, byte for byte; the window's thread gets what the handler made of it and
// never the bytes, and nothing of the frame stays in the client afterwards. The camera
// source has its frame fitted by the time the window's thread hears of the BLOB, says so
// at once, and fits it again when the panel's levels changed in between.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"
#include "tests/indi/scripted_ccd.h"
#include "tests/support/fits_maker.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::blobUpdate;
using testing::kCcdDefinitions;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

struct Made : IndiBlobResult {
  std::size_t size = 0;
};

// What the handler saw, from the network thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::string format;
  std::thread::id thread;
  int calls = 0;
};

TEST(IndiBlobHandler, GetsTheBytesOnTheNetworkThreadAndTheWindowGetsOnlyItsResult) {
  std::vector<std::uint8_t> payload(1u << 20);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions + blobUpdate(payload));
    peer.holdOpen();
  });
  IndiClient client("localhost", server.port());
  auto seen = std::make_shared<Seen>();
  client.setBlobHandler("CCD", "CCD1",
                        [seen](const std::string& format, std::vector<std::uint8_t> bytes) {
                          std::lock_guard lock(seen->mutex);
                          seen->bytes = std::move(bytes);
                          seen->format = format;
                          seen->thread = std::this_thread::get_id();
                          ++seen->calls;
                          auto made = std::make_shared<Made>();
                          made->size = seen->bytes.size();
                          return made;
                        });
  IndiElement delivered;
  int updates = 0;
  QObject::connect(&client, &IndiClient::propertyUpdated, [&](const IndiProperty& p) {
    if (p.name != "CCD1" || p.element("CCD1") == nullptr) return;
    delivered = *p.element("CCD1");
    ++updates;
  });
  client.start();
  ASSERT_TRUE(waitUntil([&] { return updates > 0; }, 20s));

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_TRUE(seen->bytes == payload);
  EXPECT_EQ(seen->format, ".fits");
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  // With the property: the handler's result and the BLOB's size, not its bytes.
  EXPECT_TRUE(delivered.blob.empty());
  EXPECT_EQ(delivered.blobSize, payload.size());
  const auto made = std::dynamic_pointer_cast<const Made>(delivered.blobResult);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->size, payload.size());
  EXPECT_NE(delivered.blobReceived, std::chrono::steady_clock::time_point{});
  // The client's own picture of the property keeps no frame.
  const IndiProperty* kept = client.property("CCD", "CCD1");
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->element("CCD1")->blob.empty());
  EXPECT_EQ(kept->element("CCD1")->blobResult, nullptr);
}

// Without a handler the bytes still come with the property, as before; once said, the
// client holds them no longer (a frame held beside the next one all night).
TEST(IndiBlobHandler, WithoutOneTheBytesComeWithThePropertyAndAreNotKept) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions + blobUpdate(payload));
    peer.holdOpen();
  });
  IndiClient client("localhost", server.port());
  std::vector<std::uint8_t> delivered;
  QObject::connect(&client, &IndiClient::propertyUpdated, [&](const IndiProperty& p) {
    if (p.name == "CCD1" && p.element("CCD1")) delivered = p.element("CCD1")->blob;
  });
  client.start();
  ASSERT_TRUE(waitUntil([&] { return !delivered.empty(); }, 20s));
  EXPECT_TRUE(delivered == payload);
  EXPECT_TRUE(client.property("CCD", "CCD1")->element("CCD1")->blob.empty());
}

// The camera, and a server that answers its exposure request with the image.
struct FrameRig {
  explicit FrameRig(std::vector<std::uint8_t> image)
      : server([image = std::move(image)](Peer& peer) {
          if (!peer.waitFor("<getProperties")) return;
          peer.send(kCcdDefinitions);
          if (!peer.waitFor("<newNumberVector device='CCD' name='CCD_EXPOSURE'")) return;
          peer.send(blobUpdate(image));
          peer.holdOpen();
        }),
        client("localhost", server.port()),
        camera(client, "CCD", clock, ErrorReport("astreval", [this](const std::string& line) {
                 lines.push_back(line);
               })) {
    camera.setFrameArrived([this] {
      ++arrivals;
      // The frame is there when this is said: no look later is needed.
      readyAtArrival = camera.takeFrame(frame, dark, darkRequested).status == FrameStatus::Ready;
    });
    client.start();
  }

  ScriptedIndiServer server;
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client;
  IndiCameraSource camera;
  CameraSettings settings;
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  int arrivals = 0;
  bool readyAtArrival = false;
};

FrameBuffer fitted(const std::vector<std::uint8_t>& fits, std::uint16_t contrast,
                   std::uint16_t whiteBalance) {
  SensorImage image;
  EXPECT_TRUE(decodeFits(fits.data(), fits.size(), image).ok);
  FrameBuffer frame;
  FrameFitter fitter;
  fitter.fit(image, contrast, whiteBalance, frame);
  return frame;
}

TEST(IndiFrameHandover, TheFrameIsReadyWhenItsArrivalIsSaid) {
  const std::vector<std::uint8_t> fits = testing::makeFits(
      USHORT_IMG, {1280, 960}, [](long x, long y) { return (x * 13 + y * 7) % 50000; });
  FrameRig rig(fits);
  ASSERT_TRUE(waitUntil([&] { return rig.camera.ready(); }, 20s));
  rig.camera.prepare(rig.settings, 100.0);
  ASSERT_TRUE(waitUntil([&] { return rig.arrivals > 0; }, 20s));
  EXPECT_EQ(rig.arrivals, 1);
  EXPECT_TRUE(rig.readyAtArrival);
  EXPECT_TRUE(rig.frame == fitted(fits, rig.settings.contrast, rig.settings.whiteBalance));
  EXPECT_EQ(rig.camera.geometry(), frameGeometryOf(1280, 960));
  EXPECT_NE(rig.camera.lastBlobReceived(), std::chrono::steady_clock::time_point{});
}

// The levels a frame is shown with are the panel's when the frame is taken, as for the
// parallel-port camera: a white balance stepped after the image was fitted on the network
// thread has the frame fitted again.
struct LevelsCase {
  const char* name;
  std::uint16_t contrast;
  std::uint16_t whiteBalance;
};
class IndiFrameLevels : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(IndiFrameLevels, AreThePanelsWhenTheFrameIsTaken) {
  const std::vector<std::uint8_t> fits = testing::makeFits(
      USHORT_IMG, {640, 480}, [](long x, long y) { return 1000 + (x * 31 + y * 17) % 3000; });
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions);
    if (!peer.waitFor("<newNumberVector device='CCD' name='CCD_EXPOSURE'")) return;
    peer.send(blobUpdate(fits));
    peer.holdOpen();
  });
  SystemTickClock clock;
  IndiClient client("localhost", server.port());
  IndiCameraSource camera(client, "CCD", clock, ErrorReport("astreval", [](const std::string&) {}));
  bool arrived = false;
  camera.setFrameArrived([&] { arrived = true; });
  client.start();
  ASSERT_TRUE(waitUntil([&] { return camera.ready(); }, 20s));
  CameraSettings settings;
  camera.prepare(settings, 100.0);
  ASSERT_TRUE(waitUntil([&] { return arrived; }, 20s));
  // Changed after the image was decoded and fitted.
  settings.contrast = GetParam().contrast;
  settings.whiteBalance = GetParam().whiteBalance;
  camera.prepare(settings, 100.0);
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  ASSERT_EQ(camera.takeFrame(frame, dark, darkRequested).status, FrameStatus::Ready);
  EXPECT_TRUE(frame == fitted(fits, GetParam().contrast, GetParam().whiteBalance));
}

INSTANTIATE_TEST_SUITE_P(Cases, IndiFrameLevels,
                         ::testing::Values(LevelsCase{"Unchanged", 255, 170},
                                           LevelsCase{"WhiteBalanceStepped", 255, 169},
                                           LevelsCase{"ContrastRaised", 400, 150}),
                         [](const ::testing::TestParamInfo<LevelsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace astreval
