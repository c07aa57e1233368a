// SPDX-License-Identifier: GPL-3.0-or-later
#include "trial/night_conditions.h"

#include <functional>
#include <string>

namespace astreval {

namespace {

constexpr double kFaintStarFlux = 14000.0;  // electrons per second: 1/12 of the default

// Starts from one shared baseline and lets `change` alter it, so a row states only what sets it
// apart. The row keeps the two pointers, not copies of the text: `name` and `what` must outlive
// it, as string literals do.
NightCondition night(const char* name, const char* what,
                     const std::function<void(NightPlan&)>& change) {
  NightPlan plan;
  // One seed for all rows, so that two rows differ only in what their `change` sets.
  plan.sim.seed = 7;
  plan.exposureMs = 2000;
  plan.trackingSeconds = 600;
  // Applied last, so a row can override the baseline as well as the simulator's defaults.
  change(plan);
  return {name, what, plan};
}

// The ordinary night with the camera turned by `degrees` (and mirrored), calibrated or not.
NightCondition turned(const char* name, const char* what, double degrees, bool calibrate,
                      bool mirrored = false) {
  return night(name, what, [=](NightPlan& p) {
    p.sim.rotation = degrees;
    p.sim.mirrored = mirrored;
    p.calibrate = calibrate;
  });
}

}  // namespace

// The rows with the whole-pixel measurement.
static std::vector<NightCondition> wholePixelConditions() {
  // nightConditions() builds this list afresh and pairs it by position with names made from an
  // earlier call, so every call must give the same rows in the same order.
  return {
      night("Ordinary", "ordinary night", [](NightPlan&) {}),
      night("GoodSeeing", "seeing 1\"", [](NightPlan& p) { p.sim.seeing = 1.0; }),
      night("PoorSeeing", "seeing 4\"", [](NightPlan& p) { p.sim.seeing = 4.0; }),
      night("PerfectMount", "no drift, no periodic error, no backlash",
            [](NightPlan& p) {
              // Seeing and the guide rate error keep their defaults: the mount is perfect only in
              // these three respects.
              p.sim.driftRa = p.sim.driftDec = p.sim.periodicAmplitude = 0.0;
              p.sim.backlashDec = 0.0;
            }),
      night("FastDrift", "drift 30\"/min on both axes",
            [](NightPlan& p) { p.sim.driftRa = p.sim.driftDec = 30.0; }),
      night("PeriodicError", "periodic error 20\" over 8 min",
            [](NightPlan& p) { p.sim.periodicAmplitude = 20.0; }),
      night("ShortExposures", "0.5 s exposures",
            [](NightPlan& p) {
              // Nominally 300 / 0.5 = 600 frames, against 600 / 2 = 300 in the ordinary night.
              p.exposureMs = 500;
              p.trackingSeconds = 300;
            }),
      night("LongExposures", "4 s exposures", [](NightPlan& p) { p.exposureMs = 4000; }),
      night("FaintStar", "faint star, no dark frame",
            [](NightPlan& p) { p.sim.starFlux = kFaintStarFlux; }),
      night("FaintStarDark", "faint star, dark frame",
            [](NightPlan& p) {
              // The same flux as FaintStar, so that the dark frame is the pair's only difference.
              p.sim.starFlux = kFaintStarFlux;
              p.darkFrame = true;
            }),
      night("Backlash", "declination backlash 10\"",
            [](NightPlan& p) { p.sim.backlashDec = 10.0; }),
      night("RateError", "guide rate 30 % slow",
            [](NightPlan& p) { p.sim.guideRateError = -30.0; }),
      night("ThinClouds", "thin clouds every minute (30 % of the light)",
            [](NightPlan& p) { p.sim.cloudInterval = 60.0; }),
      night("PassingCloud", "a thick cloud for 30 s, no dark frame",
            [](NightPlan& p) {
              p.sim.thickCloudStart = 200.0;
              p.sim.thickCloudSeconds = 30.0;
            }),
      night("PassingCloudDark", "a thick cloud for 30 s, dark frame",
            [](NightPlan& p) {
              // Keep these two values equal to PassingCloud's, or the pair no longer shows the
              // dark frame's effect alone.
              p.sim.thickCloudStart = 200.0;
              p.sim.thickCloudSeconds = 30.0;
              p.darkFrame = true;
            }),
      night("Wind", "gusts of wind up to 3\"", [](NightPlan& p) { p.sim.windGust = 3.0; }),
      // The camera at any angle on the telescope: calibrated first, then guided.
      turned("TurnedCalibrated0", "camera turned 0°, calibrated", 0.0, true),
      turned("TurnedCalibrated45", "camera turned 45°, calibrated", 45.0, true),
      turned("TurnedCalibrated90", "camera turned 90°, calibrated", 90.0, true),
      turned("TurnedCalibrated135", "camera turned 135°, calibrated", 135.0, true),
      turned("TurnedCalibrated180", "camera turned 180°, calibrated", 180.0, true),
      turned("TurnedCalibrated270", "camera turned 270°, calibrated", 270.0, true),
      turned("TurnedCalibrated90Flipped", "camera turned 90° and mirrored, calibrated", 90.0, true,
             true),
      // Why: uncalibrated, a quarter turn sends right ascension's corrections to declination.
      turned("Turned90Uncalibrated", "camera turned 90°, not calibrated", 90.0, false),
  };
}

std::vector<NightCondition> nightConditions() {
  // Each row twice: with the whole-pixel measurement, then with the fine mode on the same
  // night ("...Fine", "..., fine"). The names are kept for the program's life.
  static const std::vector<std::string> names = [] {
    // Two strings per row: row i has its name at 2i and its words at 2i + 1.
    std::vector<std::string> out;
    for (const NightCondition& c : wholePixelConditions()) {
      out.push_back(std::string(c.name) + "Fine");
      out.push_back(std::string(c.what) + ", fine");
    }
    // The list is complete before any c_str() is taken from it. Growing it later could move the
    // strings and leave rows already handed out with dangling pointers.
    return out;
  }();
  std::vector<NightCondition> all = wholePixelConditions();
  // Taken before the loop, since `all` grows inside it: testing against all.size() would never
  // end.
  const std::size_t count = all.size();
  for (std::size_t i = 0; i < count; ++i) {
    // A copy, not a reference: push_back may reallocate `all`.
    NightCondition fine = all[i];
    // Row 1, GoodSeeing, takes strings 2 and 3: "GoodSeeingFine" and its words.
    fine.name = names[2 * i].c_str();
    fine.what = names[2 * i + 1].c_str();
    fine.plan.fine = true;
    // The fine partner of row i lands at count + i.
    all.push_back(fine);
  }
  return all;
}

}  // namespace astreval
