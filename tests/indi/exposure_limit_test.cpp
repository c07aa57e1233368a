// SPDX-License-Identifier: GPL-3.0-or-later
// A panel exposure longer than the INDI camera can take: the camera's longest is taken for
// every frame, and the acquisition cycle takes the frames at that pace, not one panel
// period apart. Against a scripted server playing a camera of at most half a second, with
// the cycle on a clock of the test's.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "guiding/acquisition_cycle.h"
#include "guiding/exposure.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "guiding/frame_observer.h"
#include "state/program_state.h"
#include "tests/support/fits_maker.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

constexpr double kLongestS = 0.5;  // the camera's longest exposure
constexpr int kFrames = 4;

const std::string kCamera =
    "<defSwitchVector device='CCD' name='CONNECTION' state='Ok' perm='rw' rule='OneOfMany'>"
    "<defSwitch name='CONNECT'>On</defSwitch><defSwitch name='DISCONNECT'>Off</defSwitch>"
    "</defSwitchVector>\n"
    "<defNumberVector device='CCD' name='CCD_EXPOSURE' state='Idle' perm='rw'>"
    "<defNumber name='CCD_EXPOSURE_VALUE' min='0.001' max='0.5'>1</defNumber>"
    "</defNumberVector>\n"
    "<defBLOBVector device='CCD' name='CCD1' state='Idle' perm='ro'><defBLOB name='CCD1'/>"
    "</defBLOBVector>\n";

std::string blob(const std::vector<std::uint8_t>& fits) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(fits.data()), static_cast<qsizetype>(fits.size()))
          .toBase64();
  return "<setBLOBVector device='CCD' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" +
         std::to_string(fits.size()) + "' format='.fits'>" + text.toStdString() +
         "</oneBLOB></setBLOBVector>\n";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// The exposure each shown frame carries into the guide log and the recorded frames.
class ShownExposures final : public FrameObserver {
 public:
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& frame) override { exposures.push_back(frame.exposureMs); }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}
  std::vector<double> exposures;
};

TEST(IndiCameraLongest, FramesComeAtTheCamerasPaceThroughTheCycle) {
  const std::vector<std::uint8_t> fits =
      testing::makeFits(USHORT_IMG, {320, 240}, [](long x, long y) { return (x * y) % 500; });
  std::atomic<int> answered{0};
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCamera);
    // Each request of the longest exposure gets its image, at once.
    const std::string asked = "<oneNumber name='CCD_EXPOSURE_VALUE'>0.5</oneNumber>";
    for (int frame = 1; frame <= kFrames; ++frame) {
      while (occurrences(peer.received(), asked) < static_cast<std::size_t>(frame)) {
        if (!peer.readSome(200) || peer.stopping()) return;
      }
      if (!peer.send(blob(fits))) return;
      answered = frame;
    }
    peer.holdOpen();
  });

  testing::PtyPair pty;
  TestTickClock clock{1000};
  RecordingMessageBoxes boxes;
  ProgramState state;
  ParamRecord record;
  state.camera.exposureValue = 264;  // the panel's "4s", 3955 ms
  ComPortMap ports;
  ports.map(1, pty.slavePath());
  SerialLink link(clock, boxes, ports);
  SerialMountOutput output(link);
  Guider guider(output);
  ShownExposures shown;
  const std::vector<FrameObserver*> observers{&shown};
  AcquisitionCycle cycle(state, clock, guider, record, observers);

  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiCameraSource source(
      client, "CCD", clock,
      ErrorReport("astreval", [&](const std::string& line) { lines.push_back(line); }));
  bool arrived = false;
  source.setFrameArrived([&] { arrived = true; });
  ASSERT_TRUE(cycle.start(&source));
  client.start();
  ASSERT_TRUE(waitUntil([&] { return source.ready(); }, 15s));

  cycle.restartExposure();
  clock.advance(2001);  // past the first exposure
  const CycleStep asking = cycle.step();
  EXPECT_TRUE(asking.framePending);
  EXPECT_DOUBLE_EQ(cycle.exposureTime(), kLongestS * 1000.0);
  for (int frame = 1; frame <= kFrames; ++frame) {
    ASSERT_TRUE(waitUntil([&] { return arrived; }, 15s)) << frame;
    arrived = false;
    // One camera exposure after the last frame was taken, the next is taken: the panel's
    // 3955 ms would still be running.
    if (frame > 1) clock.advance(static_cast<std::uint32_t>(kLongestS * 1000.0) + 1);
    const CycleStep step = cycle.step();
    ASSERT_TRUE(step.measurement.has_value()) << frame;
    EXPECT_EQ(step.periodMs, longExposurePeriod(kLongestS * 1000.0)) << frame;
  }
  EXPECT_EQ(answered.load(), kFrames);
  EXPECT_DOUBLE_EQ(source.lastExposureSeconds(), kLongestS);
  // Each frame is logged with the exposure it had.
  EXPECT_EQ(shown.exposures, std::vector<double>(kFrames, kLongestS * 1000.0));
  EXPECT_EQ(occurrences(
                [&] {
                  std::string all;
                  for (const std::string& l : lines) all += l + "\n";
                  return all;
                }(),
                "is sent as 0.5 s"),
            1u);
}

}  // namespace
}  // namespace astreval
