// SPDX-License-Identifier: GPL-3.0-or-later
// The driver's binning follows the sensor: asked again whenever CCD_INFO gives it another
// size. Against a scripted server playing a camera.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "tests/support/fits_maker.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

// Builds the CCD_INFO message in either of its two forms. "def" defines the property, with its
// permission and ranges, in defNumber elements; another tag, such as "set", reports new values in
// oneNumber elements. So info(640, 480, "set") gives a setNumberVector holding 640 and 480.
std::string info(int width, int height, const char* tag) {
  const std::string def = std::string(tag) == "def" ? "def" : "one";
  return "<" + std::string(tag) + "NumberVector device='CCD' name='CCD_INFO' state='Ok'" +
         (def == "def" ? " perm='ro'" : "") + "><" + def + "Number name='CCD_MAX_X'" +
         (def == "def" ? " min='0' max='20000'" : "") + ">" + std::to_string(width) + "</" + def +
         "Number><" + def + "Number name='CCD_MAX_Y'" +
         (def == "def" ? " min='0' max='20000'" : "") + ">" + std::to_string(height) + "</" + def +
         "Number></" + tag + "NumberVector>\n";
}

// What the scripted camera says of itself when asked for its properties: already connected,
// exposures up to 3600 s, binning 1 to 4 on each axis, one image BLOB, and a 1280 x 960 sensor.
// The second test edits the exposure range in a copy of this text.
const std::string kCamera =
    "<defSwitchVector device='CCD' name='CONNECTION' state='Ok' perm='rw' rule='OneOfMany'>"
    "<defSwitch name='CONNECT'>On</defSwitch><defSwitch name='DISCONNECT'>Off</defSwitch>"
    "</defSwitchVector>\n"
    "<defNumberVector device='CCD' name='CCD_EXPOSURE' state='Idle' perm='rw'>"
    "<defNumber name='CCD_EXPOSURE_VALUE' min='0' max='3600'>1</defNumber></defNumberVector>\n"
    "<defNumberVector device='CCD' name='CCD_BINNING' state='Idle' perm='rw'>"
    "<defNumber name='HOR_BIN' min='1' max='4'>1</defNumber>"
    "<defNumber name='VER_BIN' min='1' max='4'>1</defNumber></defNumberVector>\n"
    "<defBLOBVector device='CCD' name='CCD1' state='Idle' perm='ro'><defBLOB name='CCD1'/>"
    "</defBLOBVector>\n" +
    info(1280, 960, "def");

// The size attribute counts the bytes of the FITS file itself, not the longer base64 text that
// carries them: 3 bytes travel as 4 characters.
std::string blob(const std::vector<std::uint8_t>& fits) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(fits.data()), static_cast<qsizetype>(fits.size()))
          .toBase64();
  return "<setBLOBVector device='CCD' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" +
         std::to_string(fits.size()) + "' format='.fits'>" + text.toStdString() +
         "</oneBLOB></setBLOBVector>\n";
}

TEST(IndiCameraBinning, IsAskedAgainWhenTheSensorsSizeChanges) {
  const std::vector<std::uint8_t> fits =
      testing::makeFits(USHORT_IMG, {320, 240}, [](long x, long y) { return (x + y) % 100; });
  // The script blocks in its waits while the test runs the event loop, so the two run on different
  // threads and share these flags as atomics.
  std::atomic<bool> firstAsked{false};
  std::atomic<bool> secondAsked{false};
  ScriptedIndiServer server([&](Peer& peer) {
    // A wait that fails ends the script. secondAsked then stays false, and the test fails at its
    // 15 s bound.
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCamera);
    // 1280 x 960 in 320 x 240: binned 4 x 4 by the driver.
    if (!peer.waitFor("<oneNumber name='HOR_BIN'>4</oneNumber>")) return;
    firstAsked = true;
    if (!peer.waitFor("name='CCD_EXPOSURE'")) return;
    // Another sensor size, then the frame of the exposure.
    peer.send(info(640, 480, "set") + blob(fits));
    // 640 / 320 and 480 / 240 both give 2, so the 4 asked for the first sensor size no longer fits
    // and a new request has to follow.
    if (!peer.waitFor("<oneNumber name='HOR_BIN'>2</oneNumber>")) return;
    secondAsked = true;
    peer.send(blob(fits));
    peer.holdOpen();
  });
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiCameraSource camera(
      client, "CCD", clock,
      ErrorReport("astreval", [&](const std::string& line) { lines.push_back(line); }));
  client.start();
  CameraSettings settings;
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  int frames = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        camera.prepare(settings, 100.0);
        if (camera.takeFrame(frame, dark, darkRequested).status == FrameStatus::Ready) {
          ++frames;
          camera.frameTaken();
          camera.nextExposureAfter(std::chrono::milliseconds(0));  // as the cycle says
        }
        runEventsFor(20ms);
        // The loop ends on the script's word that the new binning was asked, not on a count of
        // frames. The second image may still be on its way then, so only one frame is required
        // below.
        return secondAsked.load();
      },
      15s));
  EXPECT_TRUE(firstAsked.load());
  EXPECT_EQ(camera.driverBinning(), 2);
  EXPECT_GE(frames, 1);
}

// A panel exposure above the camera's longest: the longest is sent for every frame, and
// said once.
TEST(IndiCameraBinning, AnExposureAboveTheCamerasLongestIsSentAsItsLongestEachFrame) {
  const std::vector<std::uint8_t> fits =
      testing::makeFits(USHORT_IMG, {320, 240}, [](long x, long y) { return (x + y) % 100; });
  std::string camera = kCamera;
  // This text must match the exposure range in kCamera exactly: if find failed, replace would
  // throw. The new range makes 0.5 s the longest exposure.
  const std::string longest = "min='0' max='3600'";
  camera.replace(camera.find(longest), longest.size(), "min='0.001' max='0.5'");
  std::atomic<int> longestSent{0};
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(camera);
    // Exposures travel in seconds: the 5000 ms given to prepare would be 5, and is expected as
    // 0.5.
    const std::string asked = "<oneNumber name='CCD_EXPOSURE_VALUE'>0.5</oneNumber>";
    for (int frame = 1; frame <= 3; ++frame) {
      // Each request of the longest exposure gets its image.
      std::size_t count = 0;
      if (!peer.waitFor(asked)) return;
      // Counts over everything received so far, so that a request already answered is not taken
      // for a new one. For frame 2 the count starts at 1 if only the first request has come, and
      // the loop below reads on until it is 2.
      for (std::size_t at = peer.received().find(asked); at != std::string::npos;
           at = peer.received().find(asked, at + 1))
        ++count;
      while (count < static_cast<std::size_t>(frame)) {
        if (!peer.readSome(200)) return;
        // Counted afresh after each read, because a request may arrive split between two reads and
        // match only once its end is there.
        count = 0;
        for (std::size_t at = peer.received().find(asked); at != std::string::npos;
             at = peer.received().find(asked, at + 1))
          ++count;
      }
      // Stored before the image is sent, so that once the test has taken the third frame it is
      // sure to find 3 here.
      longestSent = frame;
      peer.send(blob(fits));
    }
    peer.holdOpen();
  });
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiCameraSource source(
      client, "CCD", clock,
      ErrorReport("astreval", [&](const std::string& line) { lines.push_back(line); }));
  client.start();
  CameraSettings settings;
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  int frames = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        source.prepare(settings, 5000.0);
        if (source.takeFrame(frame, dark, darkRequested).status == FrameStatus::Ready) {
          ++frames;
          source.frameTaken();
          source.nextExposureAfter(std::chrono::milliseconds(0));  // as the cycle says
        }
        runEventsFor(20ms);
        return frames >= 3;
      },
      15s));
  EXPECT_EQ(longestSent.load(), 3);
  EXPECT_DOUBLE_EQ(source.lastExposureSeconds(), 0.5);
  int said = 0;
  // Each line holding the text adds 1. Three frames were shortened, yet the sum must be 1.
  for (const std::string& l : lines) said += l.find("is sent as 0.5 s") != std::string::npos;
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace astreval
