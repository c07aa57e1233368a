// SPDX-License-Identifier: GPL-3.0-or-later
// A real indiserver's CCD simulator with its compression on sends tile-compressed FITS
// (".fits.fz": an empty primary HDU, the image in a compressed extension); the camera
// source guides on them as on uncompressed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "tests/support/indi_server.h"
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

bool switchOn(const IndiClient& client, const char* property, const char* element) {
  const IndiProperty* p = client.property(kCcd, property);
  const IndiElement* e = p != nullptr ? p->element(element) : nullptr;
  return e != nullptr && e->on;
}

TEST(IndiCompressedCamera, TileCompressedFramesFromTheSimulatorAreGuidedOn) {
  IndiServer server{{"indi_simulator_ccd"}};
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiCameraSource source(
      client, kCcd, clock,
      ErrorReport("astreval", [&](const std::string& line) { lines.push_back(line); }),
      IndiCameraSource::kBlobTimeoutMs);
  source.start();
  client.start();
  ASSERT_TRUE(waitUntil([&] { return source.ready(); }, 15s)) << allLines(lines) << server.log();
  ASSERT_TRUE(waitUntil([&] { return client.property(kCcd, "CCD_COMPRESSION") != nullptr; }, 15s))
      << server.log();
  client.sendSwitch(kCcd, "CCD_COMPRESSION", "INDI_ENABLED");
  ASSERT_TRUE(waitUntil(
      [&] {
        runEventsFor(20ms);
        return switchOn(client, "CCD_COMPRESSION", "INDI_ENABLED");
      },
      15s))
      << server.log();

  CameraSettings settings;
  FrameBuffer frame, dark;
  bool darkRequested = false;
  int compressedFrames = 0;
  for (int i = 0; i < 3; ++i) {
    FrameStatus status = FrameStatus::Pending;
    ASSERT_TRUE(waitUntil(
        [&] {
          if (source.prepare(settings, 200.0) == LinkResult::Lost) {
            status = FrameStatus::Lost;
            return true;
          }
          status = source.takeFrame(frame, dark, darkRequested).status;
          if (status == FrameStatus::Ready) {
            source.frameTaken();
            source.nextExposureAfter(std::chrono::milliseconds(0));  // as the cycle says
          }
          if (status != FrameStatus::Pending) return true;
          runEventsFor(20ms);
          return false;
        },
        20s))
        << allLines(lines) << server.log();
    ASSERT_EQ(status, FrameStatus::Ready) << allLines(lines) << server.log();
    const IndiProperty* blob = client.property(kCcd, "CCD1");
    ASSERT_NE(blob, nullptr);
    const IndiElement* image = blob->element("CCD1");
    ASSERT_NE(image, nullptr);
    compressedFrames += image->blobFormat == ".fits.fz";
    EXPECT_LE(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels), 63);
  }
  // The frame that was exposing when compression came on may have come plain; the others
  // came compressed, and none was skipped.
  EXPECT_GE(compressedFrames, 2) << allLines(lines);
  EXPECT_EQ(source.framesRejected(), 0u) << allLines(lines);
  EXPECT_EQ(source.geometry(), (FrameGeometry{1, 320, 256, 0, -8}));
  // The simulator's sky is not black: a compressed frame decoded to pixels.
  EXPECT_GT(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels), 0);
}

}  // namespace
}  // namespace astreval
