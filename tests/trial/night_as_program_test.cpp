// SPDX-License-Identifier: GPL-3.0-or-later
// The trial's night against the program itself: the main window on the same simulated rig,
// its timer ticked by hand on the same test clock. The trial must see the frames the
// program sees and send the bytes the program sends, or its table judges something else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guiding/exposure.h"
#include "guiding/guide_params.h"
#include "guiding/param_file.h"
#include "guiding/serial_link.h"
#include "ui/label_button.h"
#include "panel/main_window.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "sim/sim_options.h"
#include "state/program_state.h"
#include "tests/support/scratch_dir.h"
#include "trial/guided_night.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval {
namespace {

constexpr std::uint32_t kClockStart = 50'000;  // the trial's clock starts here too

// What the program did with one frame.
struct ProgramFrame {
  Sky::FrameTruth truth;
  int measuredX = 0;
  int measuredY = 0;
  std::uint64_t bytes = 0;  // reached the mount after it
};

// The mount's line as the program's event loop serves it: every byte waiting is taken.
std::uint64_t serveMount(SimMount& mount, std::uint64_t expected) {
  std::uint64_t got = 0;
  for (int tries = 0; tries < 2000 && got < expected; ++tries) {
    got += static_cast<std::uint64_t>(mount.poll());
    if (got < expected) usleep(500);
  }
  return got + static_cast<std::uint64_t>(mount.poll());
}

struct Night {
  const char* name;
  double driftRa;  // arcsec per minute
  int exposureMs;
};

class NightAsProgram : public ::testing::TestWithParam<Night> {};

TEST_P(NightAsProgram, SameFramesSameBytesSameTruth) {
  const Night& night = GetParam();
  NightPlan plan;
  plan.sim.seed = 7;
  plan.sim.driftRa = night.driftRa;
  plan.exposureMs = night.exposureMs;
  plan.trackingSeconds = 60;
  const NightOutcome trial = runGuidedNight(plan);
  ASSERT_EQ(trial.failure, "");
  ASSERT_GT(trial.frames.size(), 10u);

  // The program, started in a folder whose campar.dat holds the defaults and the trial's
  // exposure code, on a rig made from the same options.
  testing::ScratchDir dir;
  GuideParams params;
  params.exposureCode = trial.exposureCode;
  ASSERT_TRUE(saveParams(params, 0, 0));
  TestTickClock clock(kClockStart);
  std::string error;
  const auto rig = buildSimRig(plan.sim, clock, &error);
  ASSERT_NE(rig, nullptr) << error;
  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(params.comIndex + 1, rig->mount->slavePath());
  ProgramState state;
  Devices devices{*rig->camera, clock, boxes, ports};
  MainWindow window(state, devices);
  CameraView& view = window.cameraView();
  view.stopTimer();
  ASSERT_EQ(state.camera.exposureValue, exposureValueOf(trial.exposureCode));
  // As the trial starts: the brightness of a long exposure already in the register, the
  // tracking window put on the star.
  state.camera.brightness = 255;
  const Sky::Point star = rig->sky->guideStar();
  state.windowLeft = static_cast<std::int16_t>(std::clamp(std::lround(star.x) - 50, 0L, 220L));
  state.windowTop = static_cast<std::int16_t>(std::clamp(std::lround(star.y) - 50, 0L, 140L));

  // One tick of the timer; true when it read a frame.
  const auto tick = [&](ProgramFrame* frame) {
    const std::uint64_t before = rig->camera->framesSent();
    clock.advance(static_cast<std::uint32_t>(view.timerPeriod()));
    view.onTick();
    if (rig->camera->framesSent() == before) return false;
    if (frame != nullptr) {
      frame->truth = rig->sky->lastTruth();
      frame->measuredX = state.windowLeft + state.starX;
      frame->measuredY = state.windowTop + state.starY;
      frame->bytes = serveMount(*rig->mount, view.tracking() ? 4 : 0);
    }
    return true;
  };
  for (int frames = 0, ticks = 0; frames < 2; ++ticks) {
    ASSERT_LT(ticks, 10);
    frames += tick(nullptr);
  }
  view.trackButton().click();
  ASSERT_TRUE(view.tracking());
  const std::uint32_t trackingStart = clock.GetTickCount();
  std::vector<ProgramFrame> program;
  while (elapsedTicks(clock.GetTickCount(), trackingStart) < plan.trackingSeconds * 1000) {
    ProgramFrame frame;
    if (tick(&frame)) program.push_back(frame);
    ASSERT_LT(program.size(), 2 * trial.frames.size());
  }

  ASSERT_EQ(program.size(), trial.frames.size());
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < program.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const NightFrame& t = trial.frames[i];
    const ProgramFrame& p = program[i];
    EXPECT_EQ(p.truth.startMs, t.truth.startMs);
    EXPECT_EQ(p.truth.endMs, t.truth.endMs);
    EXPECT_EQ(p.measuredX, t.measuredX);
    EXPECT_EQ(p.measuredY, t.measuredY);
    // Where the telescope pointed follows from every byte sent before, and when.
    EXPECT_EQ(p.truth.pointing.x, t.truth.pointing.x);
    EXPECT_EQ(p.truth.pointing.y, t.truth.pointing.y);
    EXPECT_EQ(p.bytes, 4u);
    bytes += p.bytes;
  }
  EXPECT_EQ(bytes, trial.bytesToMount);
  EXPECT_EQ(rig->mount->ignored(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nights, NightAsProgram,
                         ::testing::Values(Night{"Ordinary", 2.0, 2000},
                                           Night{"FastDrift", 30.0, 2000},
                                           Night{"ShortExposures", 2.0, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
