// SPDX-License-Identifier: GPL-3.0-or-later
// The fine mode on an INDI camera's frames, through the cycle: once a frame is measured the
// source keeps only the sensor pixels under the tracking window, and a window moved before
// the next frame is measured on that frame's pixels where it now is, exactly as on the
// whole image.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fitsio.h>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "guiding/acquisition_cycle.h"
#include "guiding/guide_params.h"
#include "guiding/param_record.h"
#include "guiding/guider.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "measure/fine_measure.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/indi/scripted_ccd.h"
#include "tests/support/fits_maker.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::blobUpdate;
using testing::kCcdDefinitions;
using testing::runEventsFor;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A 1024 x 512 16-bit sensor (binned 3 x 3 into the frame, 10 binned columns cut off each
// side, 35 rows of padding above) with two stars of different shapes, one under each of
// the two windows.
constexpr int kWidth = 1024;
constexpr int kHeight = 512;
constexpr double kStarA[2] = {481.3, 262.6};  // under the window at frame (110, 70)
constexpr double kStarB[2] = {802.7, 160.2};  // under the window at frame (210, 40)

double starLight(double x, double y, const double* at, double sigma, double total) {
  const double dx = x - at[0];
  const double dy = y - at[1];
  return total * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
}

std::vector<std::uint8_t> skyFile() {
  return testing::makeFits(USHORT_IMG, {kWidth, kHeight}, [](long x, long y) {
    const double v = 1200.0 + 0.2 * x + ((x * 7919 + y * 104729) % 41) +
                     starLight(x, y, kStarA, 2.0, 20000.0) + starLight(x, y, kStarB, 3.1, 9000.0);
    return std::round(v);
  });
}

class KeptCorrections final : public MountOutput {
 public:
  std::chrono::milliseconds send(const GuideCorrection&) override {
    return std::chrono::milliseconds(0);
  }
};

class IndiFineWindow : public ::testing::Test {
 protected:
  IndiFineWindow()
      : file_(skyFile()),
        server_([this](Peer& peer) {
          if (!peer.waitFor("<getProperties")) return;
          if (!peer.send(kCcdDefinitions)) return;
          // One image for each exposure asked for.
          std::size_t sent = 0;
          while (!peer.stopping()) {
            if (occurrences(peer.received(), "name='CCD_EXPOSURE'") > sent) {
              if (!peer.send(blobUpdate(file_))) return;
              ++sent;
            } else if (!peer.readSome(20)) {
              return;
            }
          }
        }),
        client_("localhost", server_.port()),
        source_(client_, "CCD", clock_,
                ErrorReport("astreval", [this](const std::string& l) { lines_ += l + "\n"; })) {
    state_.camera.exposureValue = 170;
    guider_ = std::make_unique<Guider>(output_);
    cycle_ = std::make_unique<AcquisitionCycle>(state_, clock_, *guider_, record_, observers_);
    SensorImage whole;
    std::vector<std::uint8_t> bytes = file_;
    EXPECT_TRUE(decodeFits(std::move(bytes), whole).ok);
    whole_ = std::move(whole);
  }

  // Steps the cycle as the camera view does until a frame is taken and measured.
  CycleStep nextMeasuredFrame() {
    CycleStep measured;
    EXPECT_TRUE(waitUntil(
        [&] {
          const CycleStep s = cycle_->step();
          if (s.fine) {
            measured = s;
            return true;
          }
          runEventsFor(10ms);
          return false;
        },
        20s))
        << lines_;
    return measured;
  }

  // Where the fine measurement puts the star of the whole image under the window at
  // (left, top), in frame pixels.
  void expectMeasuredOnTheWholeImage(const CycleStep& step, int left, int top) {
    ASSERT_TRUE(step.fine.has_value());
    const FrameGeometry g = frameGeometryOf(kWidth, kHeight);
    const std::optional<SensorPixels> pixels =
        sensorPixelsUnder(whole_, sensorRectOf(g, left, top, 100));
    ASSERT_TRUE(pixels.has_value());
    const FineMeasurement m = FineMeasure().measure(pixels->view, pixels->rect);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(step.fine->sensorFactor, 3);
    EXPECT_EQ(step.fine->measurement.x, m.x);
    EXPECT_EQ(step.fine->measurement.y, m.y);
    EXPECT_EQ(step.fine->measurement.mass, m.mass);
    EXPECT_DOUBLE_EQ(step.fine->x, left + (m.x + 0.5) / 3 - 0.5);
    EXPECT_DOUBLE_EQ(step.fine->y, top + (m.y + 0.5) / 3 - 0.5);
  }

  // The source holds only the sensor pixels under the window at (left, top).
  void expectOnlyThePartUnder(int left, int top) {
    const SensorImage* kept = source_.sensorImage();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->width, kWidth);
    EXPECT_EQ(kept->height, kHeight);
    ASSERT_FALSE(kept->whole()) << "the whole image is still kept";
    const PixelRect rect = sensorRectOf(frameGeometryOf(kWidth, kHeight), left, top, 100);
    EXPECT_EQ(kept->partLeft, rect.left);
    EXPECT_EQ(kept->partTop, rect.top);
    EXPECT_EQ(kept->partWidth, rect.width);
    EXPECT_EQ(kept->partHeight, rect.height);
    EXPECT_LE(kept->counts.bytesHeld(), std::size_t(2) * 300 * 300);
  }

  void moveWindowTo(int left, int top) {
    cycle_->windowMoved();
    state_.windowLeft = static_cast<std::int16_t>(left);
    state_.windowTop = static_cast<std::int16_t>(top);
  }

  std::vector<std::uint8_t> file_;
  ScriptedIndiServer server_;
  SystemTickClock clock_;
  std::string lines_;
  IndiClient client_;
  IndiCameraSource source_;
  ProgramState state_;
  ParamRecord record_;
  GuideParams& params_ = record_.params;
  std::vector<FrameObserver*> observers_;
  KeptCorrections output_;
  std::unique_ptr<Guider> guider_;
  std::unique_ptr<AcquisitionCycle> cycle_;
  SensorImage whole_;
};

TEST_F(IndiFineWindow, AMovedWindowIsMeasuredOnTheNextFramesPixelsWhereItNowIs) {
  source_.start();
  client_.start();
  ASSERT_TRUE(waitUntil([&] { return source_.ready(); }, 15s)) << lines_;
  ASSERT_TRUE(cycle_->start(&source_));
  cycle_->setFine(true);
  moveWindowTo(110, 70);
  const CycleStep first = nextMeasuredFrame();
  expectMeasuredOnTheWholeImage(first, 110, 70);
  expectOnlyThePartUnder(110, 70);
  // The same frame measured again where it was: the part gives the same numbers.
  const CycleStep again = cycle_->measureLiveFrame();
  ASSERT_TRUE(again.fine.has_value());
  EXPECT_EQ(again.fine->measurement.x, first.fine->measurement.x);
  EXPECT_EQ(again.fine->measurement.y, first.fine->measurement.y);
  EXPECT_EQ(again.fine->sensorFactor, 3);

  // Moved (a click, the event server's lock position, the calibration's re-centring): the
  // frame already measured has no pixels there and is measured on its levels; the next one
  // on its sensor's pixels under the window where it now is, and only those are kept.
  moveWindowTo(210, 40);
  const CycleStep moved = cycle_->measureLiveFrame();
  ASSERT_TRUE(moved.fine.has_value());
  EXPECT_EQ(moved.fine->sensorFactor, 1);
  const CycleStep next = nextMeasuredFrame();
  expectMeasuredOnTheWholeImage(next, 210, 40);
  expectOnlyThePartUnder(210, 40);
  EXPECT_NEAR(next.fine->x, (kStarB[0] + 0.5) / 3 - 0.5 - 10, 0.05);
  EXPECT_NEAR(next.fine->y, (kStarB[1] + 0.5) / 3 - 0.5 + 35, 0.05);

  // Back again, and the fine mode off: nothing is kept.
  moveWindowTo(110, 70);
  expectMeasuredOnTheWholeImage(nextMeasuredFrame(), 110, 70);
  cycle_->setFine(false);
  EXPECT_EQ(source_.sensorImage(), nullptr);
}

}  // namespace
}  // namespace astreval
