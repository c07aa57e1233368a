// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <functional>

#include "camera/camera_link.h"

namespace astreval {
namespace {

// The tests here turn command-line arguments into SimOptions and follow them to where they take
// effect. Tables of argument lists go through parseSimOptions: accepted rows are judged by a
// predicate on the result, rejected ones by a non-empty error. The predicates also look through
// mount(), sky() and camera(), which hand the parsed values on as settings for the simulated
// parts. The last two tests pass parsed options to buildSimRig and work the resulting camera
// through a CameraLink, on a clock that the test moves.
struct Accepted {
  QStringList arguments;
  // Gets the whole of the parsed options, so a row can check a raw field, a derived settings
  // struct or several values at once.
  std::function<bool(const SimOptions&)> holds;
};

TEST(SimOptions, ParsesEveryOption) {
  // Values come joined with "=" or as the next argument, and rows try both. The value of
  // --sim-capped may be left out: followed by "30" it takes 30 s, but followed by "--sim-seed=2"
  // it stays without a time and the seed is still parsed.
  const Accepted rows[] = {
      {{},
       [](const SimOptions& o) { return o.seed == 1 && o.bidirectionalPort && o.cameraPresent; }},
      {{"--sim-seed=123456789012"}, [](const SimOptions& o) { return o.seed == 123456789012ull; }},
      {{"--sim-seed", "9"}, [](const SimOptions& o) { return o.seed == 9; }},
      {{"--sim-port=uni"}, [](const SimOptions& o) { return !o.bidirectionalPort; }},
      {{"--sim-no-camera"}, [](const SimOptions& o) { return !o.cameraPresent; }},
      {{"--sim-seeing=4.5"}, [](const SimOptions& o) { return o.seeing == 4.5; }},
      {{"--sim-resolution", "1.2"},
       [](const SimOptions& o) { return o.effectiveResolution() == 1.2; }},
      {{"--sim-drift-ra=-3", "--sim-drift-dec=7.5"},
       [](const SimOptions& o) { return o.driftRa == -3.0 && o.driftDec == 7.5; }},
      {{"--sim-periodic-error=8", "--sim-periodic-period=300"},
       [](const SimOptions& o) { return o.periodicAmplitude == 8.0 && o.periodicPeriod == 300.0; }},
      {{"--sim-hot-pixels=0"}, [](const SimOptions& o) { return o.hotPixels == 0; }},
      {{"--sim-guide-speed=15"}, [](const SimOptions& o) { return o.mount().guideSpeed == 15.0; }},
      {{"--sim-reversed=dec"}, [](const SimOptions& o) { return !o.reversedRa && o.reversedDec; }},
      {{"--sim-reversed", "both"},
       [](const SimOptions& o) { return o.reversedRa && o.reversedDec; }},
      {{"--sim-capped"}, [](const SimOptions& o) { return o.capped && !o.cappedSeconds; }},
      {{"--sim-capped", "30"},
       [](const SimOptions& o) { return o.capped && o.cappedSeconds == 30.0; }},
      {{"--sim-capped", "--sim-seed=2"},
       [](const SimOptions& o) { return o.capped && !o.cappedSeconds && o.seed == 2; }},
      {{"--sim-fault-after=5000"},
       [](const SimOptions& o) { return o.camera().faultAfterEdges == 5000u; }},
      {{"--sim-image-motion=0.2", "--sim-seeing-coherence=1.5", "--sim-seeing-wander=0"},
       [](const SimOptions& o) {
         const SkySettings s = o.sky();
         return s.jitter == 0.2 && s.coherence == 1.5 && s.seeingWander == 0.0;
       }},
      {{"--sim-aperture=8"},
       [](const SimOptions& o) { return o.sky().aperture == 8.0 && !o.sky().jitter; }},
      {{"--sim-periodic-harmonics=0.5,0,0.25"},
       [](const SimOptions& o) {
         // The list is read by position, the second harmonic first: the 0 in the middle holds its
         // place, so 0.25 lands in the third slot.
         const MountSettings m = o.mount();
         return m.periodicHarmonics[0] == 0.5 && m.periodicHarmonics[1] == 0.0 &&
                m.periodicHarmonics[2] == 0.25;
       }},
      // Fewer than three: the others none.
      {{"--sim-periodic-harmonics=0.3"},
       [](const SimOptions& o) {
         // The default shares of the first two harmonics are above zero, as the last row checks,
         // so the 0.0 here shows that a shorter list replaces the defaults and does not merge with
         // them.
         const MountSettings m = o.mount();
         return m.periodicHarmonics[0] == 0.3 && m.periodicHarmonics[1] == 0.0 &&
                m.periodicHarmonics[2] == 0.0;
       }},
      {{"--sim-substep=0"}, [](const SimOptions& o) { return o.sky().subStepMs == 0.0; }},
      {{"--sim-star-flux=5000"},
       [](const SimOptions& o) { return o.sky().guideStarFlux == 5000.0; }},
      {{"--sim-clouds=90", "--sim-cloud-length=15", "--sim-cloud-depth=0.5"},
       [](const SimOptions& o) {
         const SkySettings s = o.sky();
         return s.cloudInterval == 90.0 && s.cloudSeconds == 15.0 && s.cloudDepth == 0.5;
       }},
      {{"--sim-thick-cloud=120,45"},
       [](const SimOptions& o) {
         return o.sky().thickCloudStart == 120.0 && o.sky().thickCloudSeconds == 45.0;
       }},
      {{"--sim-guide-rate-error=-12.5", "--sim-backlash=6", "--sim-response=80"},
       [](const SimOptions& o) {
         // The option is in percent and the setting a fraction: -12.5 becomes -0.125, which a
         // double holds exactly, so == is fair.
         const MountSettings m = o.mount();
         return m.guideRateError == -0.125 && m.backlashDec == 6.0 && m.responseMs == 80.0;
       }},
      {{"--sim-wind=2.5", "--sim-wind-interval=40", "--sim-seed=5"},
       [](const SimOptions& o) {
         // The one seed option also reaches the mount, whose gusts are repeatable for a given
         // seed.
         const MountSettings m = o.mount();
         return m.windGust == 2.5 && m.windInterval == 40.0 && m.seed == 5;
       }},
      // An ordinary night unless told otherwise: the image motion of a 20 cm aperture, a
      // wandering seeing, 20 ms steps, a periodic error with harmonics, 20" of backlash, a
      // rate 5 % slow, 50 ms to respond.
      {{},
       [](const SimOptions& o) {
         const SkySettings s = o.sky();
         const MountSettings m = o.mount();
         // jitter is empty, not zero: an image motion of 0 would be a figure asked for, while an
         // empty one leaves it to the aperture.
         return !s.jitter && s.aperture == 20.0 && s.seeingWander > 0.0 && s.subStepMs == 20.0 &&
                m.periodicHarmonics[0] > 0.0 && m.periodicHarmonics[1] > 0.0 &&
                s.cloudInterval == 0.0 && s.thickCloudStart < 0.0 && m.backlashDec == 20.0 &&
                m.guideRateError == -0.05 && m.responseMs == 50.0 && m.windGust == 0.0;
       }},
  };
  for (const Accepted& row : rows) {
    const SimOptionsParse parse = parseSimOptions(row.arguments);
    EXPECT_TRUE(parse.error.isEmpty())
        << row.arguments.join(' ').toStdString() << ": " << parse.error.toStdString();
    EXPECT_TRUE(row.holds(parse.options)) << row.arguments.join(' ').toStdString();
  }
  // The default resolution is that of the campar.dat defaults.
  EXPECT_NEAR(SimOptions{}.effectiveResolution(), 0.6067, 5e-5);
}

// Each row breaks one rule: an unknown name, a missing value, a value given to a plain switch,
// text that is no number, a figure out of range or not finite, or a list of the wrong length. A
// rate error of -150 % would make the rate 1 - 1.5 = -0.5 of nominal, a mount running backwards.
TEST(SimOptions, RejectsWhatItCannotUse) {
  const QStringList rows[] = {
      {"--sim-sed=1"},
      {"--sim-seed"},
      {"--sim-seed=-1"},
      {"--sim-port=parallel"},
      {"--sim-no-camera=yes"},
      {"--sim-seeing=0"},
      {"--sim-seeing=abc"},
      {"--sim-resolution=0"},
      {"--sim-drift-ra=nan"},
      {"--sim-hot-pixels=76801"},
      {"--sim-guide-speed=-1"},
      {"--sim-reversed=up"},
      {"--sim-capped=-5"},
      {"--sim-fault-after=many"},
      {"--sim-periodic-period=0"},
      {"--sim-image-motion=2"},
      {"--sim-aperture=0"},
      {"--sim-aperture=inf"},
      {"--sim-periodic-harmonics=0.1,0.1,0.1,0.1"},
      {"--sim-periodic-harmonics=0.1,x"},
      {"--sim-periodic-harmonics=-0.2"},
      {"--sim-seeing-coherence=0"},
      {"--sim-substep=-1"},
      {"--sim-cloud-depth=1.5"},
      {"--sim-thick-cloud=120"},
      {"--sim-thick-cloud=a,5"},
      {"--sim-thick-cloud=10,-5"},
      {"--sim-guide-rate-error=-150"},
      {"--sim-backlash=-1"},
      {"--sim-wind-interval=0"},
  };
  for (const QStringList& row : rows) {
    const SimOptionsParse parse = parseSimOptions(row);
    EXPECT_FALSE(parse.error.isEmpty()) << row.join(' ').toStdString();
  }
  // From argv, the program's name skipped.
  const char* argv[] = {"astreval", "--sim-port", "uni", "--sim-seed=4"};
  // The count includes the program's name: four entries, of which "--sim-port" and "uni" make one
  // option and "--sim-seed=4" the other.
  const SimOptionsParse parse = parseSimOptions(4, argv);
  EXPECT_TRUE(parse.error.isEmpty());
  EXPECT_FALSE(parse.options.bidirectionalPort);
  EXPECT_EQ(parse.options.seed, 4u);
}

// The names are written out by hand, so a new option has to be added here too for its help to be
// checked.
TEST(SimOptions, HelpNamesEveryOption) {
  const QString help = simHelpText();
  for (const char* name : {"--sim-seed",
                           "--sim-port",
                           "--sim-no-camera",
                           "--sim-seeing",
                           "--sim-resolution",
                           "--sim-drift-ra",
                           "--sim-drift-dec",
                           "--sim-periodic-error",
                           "--sim-periodic-period",
                           "--sim-hot-pixels",
                           "--sim-guide-speed",
                           "--sim-reversed",
                           "--sim-capped",
                           "--sim-fault-after",
                           "--sim-image-motion",
                           "--sim-aperture",
                           "--sim-periodic-harmonics",
                           "--sim-seeing-coherence",
                           "--sim-seeing-wander",
                           "--sim-substep",
                           "--sim-star-flux",
                           "--sim-clouds",
                           "--sim-cloud-length",
                           "--sim-cloud-depth",
                           "--sim-thick-cloud",
                           "--sim-guide-rate-error",
                           "--sim-backlash",
                           "--sim-response",
                           "--sim-wind",
                           "--sim-wind-interval"}) {
    EXPECT_TRUE(help.contains(name)) << name;
  }
}

// The rig built from the options: the camera link sees the camera, the port and the cap
// the options asked for.
TEST(SimOptions, RigFollowsTheOptions) {
  struct Row {
    QStringList arguments;
    bool detected;
    // Compared only where detected is true; in the row without a camera it is a filler.
    bool bidirectional;
  };
  for (const Row& row : {Row{{}, true, true}, Row{{"--sim-port=uni"}, true, false},
                         Row{{"--sim-no-camera"}, false, false}}) {
    // Declared before the rig and the link, so it is destroyed after them.
    TestTickClock clock;
    const SimOptionsParse parse = parseSimOptions(row.arguments);
    std::string error;
    const auto rig = buildSimRig(parse.options, clock, &error);
    // Stops the test here when no rig was built, since the lines below dereference it.
    ASSERT_TRUE(rig) << error;
    EXPECT_FALSE(rig->mount->slavePath().empty());
    CameraLink link(*rig->camera, clock);
    EXPECT_EQ(link.detectCamera(), row.detected);
    if (row.detected) {
      EXPECT_EQ(link.probePortMode().bidirectional, row.bidirectional);
    }
  }
}

// Takes two frames with the same settings, one at the start and one 10 s later, and compares the
// guide star's pixel in each.
TEST(SimOptions, CappedForTheFirstSeconds) {
  TestTickClock clock;
  const SimOptionsParse parse = parseSimOptions({"--sim-capped=10"});
  std::string error;
  const auto rig = buildSimRig(parse.options, clock, &error);
  ASSERT_TRUE(rig) << error;
  CameraLink link(*rig->camera, clock);
  FrameBuffer live, dark;
  bool darkRequested = false;
  CameraSettings settings;
  // Below 255 the register alone sets the exposure. At 255 it would be the time since the last
  // read, and the clock's jump would lengthen the second frame as well as end the cap.
  settings.brightness = 200;
  settings.contrast = 200;
  settings.whiteBalance = 150;
  std::uint8_t starLevel[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(link.uploadSettings(settings), LinkResult::Ok);
    ASSERT_EQ(link.readFrameBidirectional(live, dark, darkRequested).result, LinkResult::Ok);
    link.pulseControl();
    const Sky::Point star = rig->sky->guideStar();
    // at() takes the row first, hence y before x. The position is asked for anew after each frame
    // and rounded to the nearest pixel, as the pointing may have moved.
    starLevel[i] =
        live.at(static_cast<int>(std::lround(star.y)), static_cast<int>(std::lround(star.x)));
    // 10,000 ms is the whole capped time, so the second round starts with the cap off.
    clock.advance(10'000);
  }
  // Pixels saturate at 63, so limits of 10 and 40 leave a wide gap between a dark pixel and a
  // star, with room for noise.
  EXPECT_LT(starLevel[0], 10);  // capped: no star
  EXPECT_GT(starLevel[1], 40);  // uncapped after 10 s
}

}  // namespace
}  // namespace astreval
