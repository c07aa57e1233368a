// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "indi/indi_client.h"
#include "tests/support/wait_until.h"

namespace astreval::testing {

inline const std::string kTelescope = "Telescope Simulator";  // indi_simulator_telescope

struct SkyPosition {
  double ra = 0.0;   // hours
  double dec = 0.0;  // degrees
};

// The telescope simulator's EQUATORIAL_EOD_COORD as the client knows it now.
inline bool telescopePosition(const IndiClient& client, SkyPosition& at) {
  const IndiProperty* p = client.property(kTelescope, "EQUATORIAL_EOD_COORD");
  if (p == nullptr || p->element("RA") == nullptr || p->element("DEC") == nullptr) return false;
  at = {p->element("RA")->number, p->element("DEC")->number};
  return true;
}

inline bool telescopeOnEastSide(const IndiClient& client) {
  const IndiProperty* p = client.property(kTelescope, "TELESCOPE_PIER_SIDE");
  return p != nullptr && p->element("PIER_EAST") != nullptr && p->element("PIER_EAST")->on;
}

// The telescope simulator's first coordinates come with its first reading of the
// (simulated) axes: at the pole, pointing six hours west of the meridian.
inline bool waitForTheStartAtThePole(const IndiClient& client, SkyPosition& start) {
  using namespace std::chrono_literals;
  const auto known = [&](const char* name) { return client.property(kTelescope, name) != nullptr; };
  if (waitUntil(
          [&] {
            return known("ON_COORD_SET") && known("TELESCOPE_PIER_SIDE") &&
                   telescopePosition(client, start) && start.dec > 89.0;
          },
          10s))
    return true;
  std::fprintf(stderr, "prepareTelescope: no start position at the pole (RA %f h, Dec %f deg)\n",
               start.ra, start.dec);
  return false;
}

// Tells the telescope it points at `ra`, declination 20 degrees (a sync: it does not move).
inline bool syncTelescopeTo(IndiClient& client, double ra) {
  using namespace std::chrono_literals;
  client.sendSwitch(kTelescope, "ON_COORD_SET", "SYNC");
  if (!waitUntil([&] { return client.property(kTelescope, "ON_COORD_SET")->element("SYNC")->on; },
                 5s)) {
    std::fprintf(stderr, "prepareTelescope: ON_COORD_SET does not turn to SYNC\n");
    return false;
  }
  client.sendNumbers(kTelescope, "EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", 20.0}});
  SkyPosition at;
  const bool there = waitUntil(
      [&] {
        return telescopePosition(client, at) && std::abs(at.dec - 20.0) < 1e-6 &&
               std::abs(at.ra - ra) < 1e-5;
      },
      10s);
  if (!there)
    std::fprintf(stderr, "prepareTelescope: asked RA %.6f Dec 20, at RA %.6f Dec %.6f\n", ra, at.ra,
                 at.dec);
  runEventsFor(500ms);  // the pier side follows the coordinates
  return there;
}

inline bool trackingAtTheGuideRate(const IndiClient& client, double guideRate) {
  const IndiProperty* rate = client.property(kTelescope, "GUIDE_RATE");
  const IndiProperty* track = client.property(kTelescope, "TELESCOPE_TRACK_STATE");
  return rate != nullptr && std::abs(rate->element("GUIDE_RATE_WE")->number - guideRate) < 1e-9 &&
         track != nullptr && track->element("TRACK_ON")->on;
}

inline void startTracking(IndiClient& client, double guideRate) {
  client.sendSwitch(kTelescope, "TELESCOPE_TRACK_STATE", "TRACK_ON");
  client.sendNumbers(kTelescope, "GUIDE_RATE",
                     {{"GUIDE_RATE_WE", guideRate}, {"GUIDE_RATE_NS", guideRate}});
}

// Puts the connected telescope simulator where guiding can be measured: tracking, at
// declination 20 degrees, on the east side of the pier (on the west side the simulator's
// declination motor runs the other way round, as a German mount's does after a meridian
// flip), with the given guide rate on both axes (x sidereal). It starts at the pole,
// pointing six hours west of the meridian; that right ascension keeps it on the east side.
inline bool prepareTelescope(IndiClient& client, double guideRate) {
  SkyPosition start;
  if (!waitForTheStartAtThePole(client, start)) return false;
  startTracking(client, guideRate);
  for (const double ra : {start.ra, std::fmod(start.ra + 12.0, 24.0)}) {
    if (!syncTelescopeTo(client, ra)) return false;
    if (telescopeOnEastSide(client)) break;
  }
  return telescopeOnEastSide(client) && trackingAtTheGuideRate(client, guideRate);
}

// The same at `hourAngle` hours west of the meridian (negative: east of it), on whichever
// side of the pier the simulator then takes: the east side west of the meridian. The
// sidereal time is the start's right ascension plus six hours.
inline bool prepareTelescopeAt(IndiClient& client, double guideRate, double hourAngle,
                               bool& eastSide) {
  SkyPosition start;
  if (!waitForTheStartAtThePole(client, start)) return false;
  startTracking(client, guideRate);
  const double ra = std::fmod(start.ra + 6.0 - hourAngle + 48.0, 24.0);
  if (!syncTelescopeTo(client, ra)) return false;
  eastSide = telescopeOnEastSide(client);
  return trackingAtTheGuideRate(client, guideRate);
}

}  // namespace astreval::testing
