// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/option_parser.h"
#include "platform/tick_clock.h"
#include "sim/followed_mount.h"
#include "sim/sim_camera.h"
#include "sim/sim_mount.h"
#include "sim/sky.h"

namespace astreval {

// The simulator's settings, from the --sim-... options. They shape the simulated sky,
// camera and mount only; what the guider does with a frame stays its own.
struct SimOptions {
  std::uint64_t seed = 1;
  bool bidirectionalPort = true;  // --sim-port=bi|uni
  bool cameraPresent = true;      // --sim-no-camera
  double seeing = 3.0;            // arcsec FWHM
  double aperture = 20.0;         // cm: the image motion follows from it and the seeing
  // The older image-motion model instead, when set: a short exposure's motion in FWHMs
  // (1 sigma per axis) and its one correlation time.
  std::optional<double> imageMotion = std::nullopt;
  double coherence = 0.3;         // seconds
  double seeingWander = 0.15;     // the seeing's slow wander, 1 sigma of its logarithm
  double subStepMs = 20.0;        // exposure integration step; 0: frozen frames
  double starFlux = 176000.0;     // electrons per second, the guide star
  double cloudInterval = 0.0;     // seconds between thin clouds on average; 0: clear
  double cloudSeconds = 20.0;     // how long one takes to pass
  double cloudDepth = 0.3;        // the share of the light it lets through
  double thickCloudStart = -1.0;  // seconds; negative: none
  double thickCloudSeconds = 0.0;
  double resolution = 0.0;         // arcsec per pixel; 0: that of the campar.dat defaults
  double driftRa = 2.0;            // arcsec per minute
  double driftDec = 1.0;           // arcsec per minute
  double periodicAmplitude = 5.0;  // arcsec, right ascension
  double periodicPeriod = 480.0;   // seconds
  // The worm's harmonics, 2nd to 4th, as shares of the fundamental's amplitude: a worm
  // that is not quite round, not quite centred, and its bearings.
  std::array<double, 3> periodicHarmonics = {0.4, 0.2, 0.1};
  int hotPixels = 200;
  double guideSpeed = 10.0;  // arcsec per second
  // An ordinary mount: a guide rate a little off what the parameters say, the play of
  // common declination gears (20" to 50"; the least of them here), a controller that
  // takes a moment to answer, no wind.
  double guideRateError = -5.0;  // percent
  double backlashDec = 20.0;     // arcsec
  double responseMs = 50.0;
  double windGust = 0.0;       // arcsec
  double windInterval = 30.0;  // seconds
  bool reversedRa = false;
  bool reversedDec = false;
  // The camera turned on the telescope: at 0 West moves the star toward larger columns
  // and North toward larger rows; turned by rotation degrees both turn clockwise on the
  // screen (rows counted down). mirrored: the picture flipped (a diagonal mirror), North
  // the other way before the turn.
  double rotation = 0.0;  // degrees
  bool mirrored = false;
  bool capped = false;
  std::optional<double> cappedSeconds;  // capped only for this long from the start
  std::optional<std::uint64_t> faultAfterEdges;

  double effectiveResolution() const;
  SkySettings sky() const;
  MountSettings mount() const;
  SimCamera::Settings camera() const;
  // The telescope's motion on its axes (x West, y North, pixels) as the camera sees it.
  Sky::Point cameraView(Sky::Point axes) const;
};

struct SimOptionsParse {
  SimOptions options;
  QString error;  // empty when every option was understood
};

// The --sim-... options, registered with the program's parser; simOptionsFrom reads back
// those it saw, the first unusable value stopping the read.
void addSimOptions(OptionParser& parser);
SimOptionsParse simOptionsFrom(const OptionParser& parser);
bool isSimOption(const QString& argument);  // "--sim-..."

// "--sim-name=value" or "--sim-name value", and nothing else; the first error stops the
// parse.
SimOptionsParse parseSimOptions(const QStringList& arguments);
SimOptionsParse parseSimOptions(int argc, const char* const* argv);  // argv[0] skipped
QString simHelpText();

// The simulated rig: the sky, the camera looking at it, the mount moving it. The program
// gives the camera to the camera link as its port, opens the mount's slavePath() as the
// COM port, and calls mount->poll() when its master is readable.
struct SimRig {
  std::unique_ptr<Sky> sky;
  std::unique_ptr<SimMount> mount;
  FollowedMount followed;             // an outside telescope the sky follows too (INDI), if any
  std::unique_ptr<SimCamera> camera;  // declared last: it goes first
};

// Nothing, with the reason in error, when the mount's line cannot be made. The clock
// outlives the rig.
std::unique_ptr<SimRig> buildSimRig(const SimOptions& options, TickClock& clock,
                                    std::string* error);

}  // namespace astreval
