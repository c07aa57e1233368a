// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_options.h"

#include <cmath>
#include <functional>

#include "guiding/guide_params.h"

namespace astreval {

namespace {

using Takes = OptionParser::Takes;

// One row serves an option from end to end: addSimOptions registers it with the parser, and
// simOptionsFrom passes the parsed text to its store. A new option is a new row here plus its
// entry in simHelpText, which is written by hand.
struct Option {
  // Spelled with the two leading dashes, as the error message shows it; both users cut them off
  // with mid(2) for the parser, so a name without them would lose its first two letters.
  const char* name;
  // Decides whether store gets a pointer to the text or null, see simOptionsFrom.
  Takes takes;
  // Stores the value (null when none was given); false when the value is not acceptable.
  std::function<bool(SimOptions&, const QString*)> store;
  // Also handed to the parser at registration. It is empty for the plain flags, whose store cannot
  // fail.
  const char* expects;  // for the error message
};

// Both bounds are inclusive, and out is written only on success, so a refused value leaves the
// option's former setting in place. With the limits 0.1 and 60, "60" is stored, while "60.1",
// "abc" and an empty text are refused.
bool toDouble(const QString* text, double& out, double low, double high) {
  if (!text) return false;
  bool ok = false;
  const double value = text->toDouble(&ok);
  // The finiteness test has to stay beside the range test: Qt reads "nan" as a number, and a NaN
  // compares false with both bounds, so the range alone would let it through.
  if (!ok || !std::isfinite(value) || value < low || value > high) return false;
  out = value;
  return true;
}

template <typename T>
bool toUnsigned(const QString* text, T& out, std::uint64_t high) {
  if (!text) return false;
  bool ok = false;
  const qulonglong value = text->toULongLong(&ok);
  // With high at UINT64_MAX the comparison refuses nothing; a text too large for 64 bits is then
  // caught by ok, which Qt clears on overflow.
  if (!ok || value > high) return false;
  out = static_cast<T>(value);
  return true;
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Its order matters in one way: simOptionsFrom checks values in this order, so of two bad
// values the one listed earlier here is reported.
const std::vector<Option>& options() {
  // The stores below capture nothing and can still name this limit because it is constexpr and
  // passed by value; as an ordinary variable it would need a capture.
  constexpr double kHuge = 1e6;
  // The accepted range stands twice in a row, as the bounds in the store and as words in the text
  // after it. Change both together, or the error message will misstate what is accepted.
  static const std::vector<Option> table = {
      {"--sim-seed", Takes::Value,
       [](SimOptions& o, const QString* v) { return toUnsigned(v, o.seed, UINT64_MAX); },
       "a whole number"},
      {"--sim-port", Takes::Value,
       [](SimOptions& o, const QString* v) {
         // The match is exact and case matters: "BI" is refused. After this test the value is one
         // of two, so a single comparison settles the flag.
         if (!v || (*v != "bi" && *v != "uni")) return false;
         o.bidirectionalPort = *v == "bi";
         return true;
       },
       "bi or uni"},
      {"--sim-no-camera", Takes::Nothing,
       [](SimOptions& o, const QString*) {
         o.cameraPresent = false;
         return true;
       },
       ""},
      {"--sim-seeing", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.seeing, 0.1, 60.0); },
       "arcseconds, 0.1 to 60"},
      {"--sim-aperture", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.aperture, 1.0, 500.0); },
       "centimetres, 1 to 500"},
      {"--sim-image-motion", Takes::Value,
       [](SimOptions& o, const QString* v) {
         // Parsed into a local so that imageMotion is assigned only once the value has passed.
         double fwhms = 0.0;
         if (!toDouble(v, fwhms, 0.0, 1.0)) return false;
         o.imageMotion = fwhms;
         return true;
       },
       "FWHMs, 0 to 1"},
      {"--sim-seeing-coherence", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.coherence, 0.001, 3600.0); },
       "seconds, 0.001 to 3600"},
      {"--sim-seeing-wander", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.seeingWander, 0.0, 1.0); },
       "a fraction, 0 to 1"},
      {"--sim-substep", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.subStepMs, 0.0, 10000.0); },
       "milliseconds, 0 to 10000"},
      {"--sim-star-flux", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.starFlux, 0.0, 1e9); },
       "electrons per second, 0 to 1e9"},
      {"--sim-clouds", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.cloudInterval, 0.0, kHuge); },
       "seconds between clouds, 0 or more"},
      {"--sim-cloud-length", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.cloudSeconds, 0.1, kHuge); },
       "seconds, 0.1 or more"},
      {"--sim-cloud-depth", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.cloudDepth, 0.0, 1.0); },
       "a fraction of the light, 0 to 1"},
      {"--sim-thick-cloud", Takes::Value,
       [](SimOptions& o, const QString* v) {
         if (!v) return false;
         const QStringList parts = v->split(',');
         double start = 0.0, seconds = 0.0;
         // The count is tested first because the indexing after it relies on two parts. Both
         // numbers are parsed before either is stored, so a bad second one cannot leave a new
         // start with an old length. "600,45" hides the stars for 45 seconds from second 600;
         // "600," also splits into two parts, but the empty one fails as a number.
         if (parts.size() != 2 || !toDouble(&parts[0], start, 0.0, kHuge) ||
             !toDouble(&parts[1], seconds, 0.0, kHuge)) {
           return false;
         }
         o.thickCloudStart = start;
         o.thickCloudSeconds = seconds;
         return true;
       },
       "START,SECONDS"},
      {"--sim-resolution", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.resolution, 0.01, 100.0); },
       "arcseconds per pixel, 0.01 to 100"},
      {"--sim-drift-ra", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.driftRa, -kHuge, kHuge); },
       "arcseconds per minute"},
      {"--sim-drift-dec", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.driftDec, -kHuge, kHuge); },
       "arcseconds per minute"},
      {"--sim-periodic-error", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.periodicAmplitude, 0.0, kHuge); },
       "arcseconds, 0 or more"},
      {"--sim-periodic-period", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.periodicPeriod, 1.0, kHuge); },
       "seconds, 1 or more"},
      {"--sim-periodic-harmonics", Takes::Value,
       [](SimOptions& o, const QString* v) {
         if (!v) return false;
         const QStringList parts = v->split(',');
         // Shares not given become zero instead of keeping their defaults: "0.4" stores 0.4, 0, 0,
         // which leaves the 2nd harmonic alone.
         std::array<double, 3> shares = {0.0, 0.0, 0.0};
         // Keeps the index in the loop below within the array.
         if (parts.size() > static_cast<int>(shares.size())) return false;
         for (int i = 0; i < parts.size(); ++i) {
           if (!toDouble(&parts[i], shares[static_cast<std::size_t>(i)], 0.0, 10.0)) return false;
         }
         o.periodicHarmonics = shares;
         return true;
       },
       "up to three shares of the amplitude, 0 to 10 each (H2,H3,H4)"},
      {"--sim-hot-pixels", Takes::Value,
       [](SimOptions& o, const QString* v) {
         // The limit comes from the frame's size, but the text below repeats it as a figure and
         // has to follow if that size changes.
         return toUnsigned(v, o.hotPixels, FrameBuffer::kPixels);
       },
       "a count, 0 to 76800"},
      {"--sim-guide-speed", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.guideSpeed, 0.0, kHuge); },
       "arcseconds per second, 0 or more"},
      {"--sim-guide-rate-error", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.guideRateError, -100.0, 100.0); },
       "percent, -100 to 100"},
      {"--sim-backlash", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.backlashDec, 0.0, kHuge); },
       "arcseconds, 0 or more"},
      {"--sim-response", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.responseMs, 0.0, 10000.0); },
       "milliseconds, 0 to 10000"},
      {"--sim-wind", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.windGust, 0.0, kHuge); },
       "arcseconds, 0 or more"},
      {"--sim-wind-interval", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.windInterval, 1.0, kHuge); },
       "seconds, 1 or more"},
      {"--sim-reversed", Takes::Value,
       [](SimOptions& o, const QString* v) {
         // With the three words settled here, each axis is reversed unless the other one alone was
         // named: "ra" gives true and false, "dec" false and true, "both" true twice.
         if (!v || (*v != "ra" && *v != "dec" && *v != "both")) return false;
         o.reversedRa = *v != "dec";
         o.reversedDec = *v != "ra";
         return true;
       },
       "ra, dec or both"},
      {"--sim-rotation", Takes::Value,
       [](SimOptions& o, const QString* v) { return toDouble(v, o.rotation, -360.0, 360.0); },
       "degrees, -360 to 360"},
      {"--sim-flip", Takes::Nothing,
       [](SimOptions& o, const QString*) {
         o.mirrored = true;
         return true;
       },
       ""},
      {"--sim-capped", Takes::MaybeValue,
       [](SimOptions& o, const QString* v) {
         o.capped = true;
         // No value means capped for the whole run, which an empty cappedSeconds expresses. That
         // differs from a value of 0, which buildSimRig turns into a limit of 0 ms that has
         // already run out at the start.
         if (!v) {
           o.cappedSeconds.reset();
           return true;
         }
         double seconds = 0.0;
         if (!toDouble(v, seconds, 0.0, kHuge)) return false;
         o.cappedSeconds = seconds;
         return true;
       },
       "seconds, 0 or more"},
      {"--sim-fault-after", Takes::Value,
       [](SimOptions& o, const QString* v) {
         std::uint64_t edges = 0;
         if (!toUnsigned(v, edges, UINT64_MAX)) return false;
         o.faultAfterEdges = edges;
         return true;
       },
       "a count of handshake edges"},
  };
  return table;
}

}  // namespace

// Turns a shift along the mount's axes into one in the camera's pixels. The mirror comes first and
// the rotation after it; swapping them would change the result for most angles. At 90 degrees a
// shift of (0, 1) becomes (-1, 0), and with the mirror (1, 0).
Sky::Point SimOptions::cameraView(Sky::Point axes) const {
  if (rotation == 0.0 && !mirrored) return axes;  // exactly as the unturned camera sees it
  const double y = mirrored ? -axes.y : axes.y;
  const double a = rotation * M_PI / 180.0;
  return {axes.x * std::cos(a) - y * std::sin(a), axes.x * std::sin(a) + y * std::cos(a)};
}

// The one source of the scale for sky() and mount(), so that a pixel means the same number of
// arcseconds in both. A resolution of 0 or less selects the fallback, about 0.6067;
// --sim-resolution accepts nothing below 0.01, so a value given there is used as it is.
double SimOptions::effectiveResolution() const {
  // The optics of the campar.dat defaults: 10 um pixels at 340 cm.
  return resolution > 0.0 ? resolution : resolutionOf(10.0, 340.0);
}

// A SkySettings field not assigned here keeps that struct's own default, so a new sky option takes
// effect only once it is copied here.
SkySettings SimOptions::sky() const {
  SkySettings s;
  s.seed = seed;
  s.resolution = effectiveResolution();
  s.seeing = seeing;
  s.aperture = aperture;
  s.jitter = imageMotion;
  s.coherence = coherence;
  s.seeingWander = seeingWander;
  s.subStepMs = subStepMs;
  s.guideStarFlux = starFlux;
  s.cloudInterval = cloudInterval;
  s.cloudSeconds = cloudSeconds;
  s.cloudDepth = cloudDepth;
  s.thickCloudStart = thickCloudStart;
  s.thickCloudSeconds = thickCloudSeconds;
  s.hotPixels = hotPixels;
  return s;
}

// Every field of MountSettings is assigned, so the ideal mount of its defaults does not show
// through: the figures in SimOptions decide.
MountSettings SimOptions::mount() const {
  MountSettings m;
  m.guideSpeed = guideSpeed;
  m.resolution = effectiveResolution();
  m.driftRa = driftRa;
  m.driftDec = driftDec;
  m.periodicAmplitude = periodicAmplitude;
  m.periodicPeriod = periodicPeriod;
  m.periodicHarmonics = periodicHarmonics;
  m.reversedRa = reversedRa;
  m.reversedDec = reversedDec;
  // The option is in percent, the mount wants a fraction: -5 becomes -0.05, and a guide speed of
  // 10 arcseconds per second runs at 9.5. At -100 the factor is 0 and corrections move nothing.
  m.guideRateError = guideRateError / 100.0;
  m.backlashDec = backlashDec;
  m.responseMs = responseMs;
  m.windGust = windGust;
  m.windInterval = windInterval;
  // The sky gets the same seed; the mount mixes in a constant of its own before drawing the gusts,
  // so one number repeats the whole night.
  m.seed = seed;
  return m;
}

SimCamera::Settings SimOptions::camera() const {
  SimCamera::Settings c;
  c.present = cameraPresent;
  c.bidirectionalPort = bidirectionalPort;
  c.faultAfterEdges = faultAfterEdges;
  return c;
}

void addSimOptions(OptionParser& parser) {
  for (const Option& o : options()) parser.add({QString(o.name).mid(2)}, o.takes, o.expects);
}

// Expects a parser that went through addSimOptions and has parsed its arguments. It stops at the
// first refused value, and the options then hold only what was stored before, so callers must look
// at error first.
SimOptionsParse simOptionsFrom(const OptionParser& parser) {
  SimOptionsParse parse;
  for (const Option& o : options()) {
    const QString name = QString(o.name).mid(2);
    if (!parser.isSet(name)) continue;
    const QString value = parser.value(name);
    // Null tells a store that no value came. An optional value left empty counts as none, while an
    // empty text for an option that needs one is passed on and refused by its store.
    const bool none =
        o.takes == Takes::Nothing || (o.takes == Takes::MaybeValue && value.isEmpty());
    if (!o.store(parse.options, none ? nullptr : &value)) {
      // For --sim-seeing=99 this reads "--sim-seeing takes arcseconds, 0.1 to 60, not 99". Filling
      // all three places in one call keeps a percent sign typed by the user from being taken for a
      // placeholder.
      parse.error = QString("%1 takes %2, not %3").arg(o.name, o.expects, value);
      break;
    }
  }
  return parse;
}

// Tests the prefix only, so it accepts "--sim-seeing=3" with its value attached and also names the
// table lacks. The closing dash keeps "--simulate" out.
bool isSimOption(const QString& argument) {
  return argument.startsWith("--sim-");
}

SimOptionsParse parseSimOptions(const QStringList& arguments) {
  OptionParser parser;
  addSimOptions(parser);
  SimOptionsParse parse;
  parse.error = parser.parse(arguments);
  // Syntax errors end here with the options still at their defaults; the values are checked only
  // in simOptionsFrom.
  if (!parse.error.isEmpty()) return parse;
  return simOptionsFrom(parser);
}

SimOptionsParse parseSimOptions(int argc, const char* const* argv) {
  QStringList arguments;
  // Starts at 1 to skip the program's name; with no arguments the list is empty and the defaults
  // result.
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return parseSimOptions(arguments);
}

QString simHelpText() {
  return QStringLiteral(
      "Simulator settings (with --simulate):\n"
      "  --sim-seed=N              the night to simulate: the same seed gives the same\n"
      "                            noise, seeing and hot pixels (default 1)\n"
      "  --sim-port=bi|uni         the parallel port can read its data lines (bi, default)\n"
      "                            or not (uni: frames come a nibble at a time)\n"
      "  --sim-no-camera           nothing on the parallel port\n"
      "  --sim-seeing=ARCSEC       star size, full width at half maximum (default 3)\n"
      "  --sim-aperture=CM         the guide scope's aperture: the atmosphere's image\n"
      "                            motion follows from it and the seeing, about 0.8\"\n"
      "                            per axis for a very short exposure at 20 cm and 3\"\n"
      "                            (default 20)\n"
      "  --sim-image-motion=F      the image motion instead as F FWHMs for a very short\n"
      "                            exposure, 1 sigma per axis, with one correlation time\n"
      "  --sim-seeing-coherence=S  that correlation time, with --sim-image-motion: longer\n"
      "                            exposures average it (default 0.3)\n"
      "  --sim-seeing-wander=F     the seeing's slow wander through the night, 1 sigma of\n"
      "                            its logarithm (default 0.15; 0 a steady seeing)\n"
      "  --sim-substep=MS          exposures are integrated in steps this long, so a star\n"
      "                            that moves is a streak (default 20; 0 draws each frame\n"
      "                            once, at the star's mean position)\n"
      "  --sim-star-flux=E         the guide star, electrons per second (default 176000)\n"
      "  --sim-clouds=S            thin clouds pass every S seconds on average (default 0:\n"
      "                            a clear sky)\n"
      "  --sim-cloud-length=S      each takes S seconds to pass (default 20)\n"
      "  --sim-cloud-depth=F       and lets F of the light through (default 0.3)\n"
      "  --sim-thick-cloud=START,S a cloud that hides the stars from START seconds on, for\n"
      "                            S seconds\n"
      "  --sim-resolution=ARCSEC   arcseconds per pixel (default 0.6067, the optics of a\n"
      "                            fresh campar.dat: 10 um pixels at 340 cm)\n"
      "  --sim-drift-ra=ARCSEC     the mount's steady drift in right ascension, arcseconds\n"
      "  --sim-drift-dec=ARCSEC    and in declination, per minute (defaults 2 and 1)\n"
      "  --sim-periodic-error=ARCSEC   the right-ascension drive's periodic error,\n"
      "                            amplitude (default 5)\n"
      "  --sim-periodic-period=S   its period in seconds (default 480)\n"
      "  --sim-periodic-harmonics=H2,H3,H4   its 2nd to 4th harmonics, shares of that\n"
      "                            amplitude (default 0.4,0.2,0.1)\n"
      "  --sim-hot-pixels=N        pixels with a high dark current (default 200)\n"
      "  --sim-guide-speed=ARCSEC  the mount's correction speed, arcseconds per second\n"
      "                            (default 10, as in a fresh campar.dat)\n"
      "  --sim-guide-rate-error=P  the mount's true guide rate is P percent off that\n"
      "                            (default -5)\n"
      "  --sim-backlash=ARCSEC     declination backlash: motion lost on each reversal\n"
      "                            (default 20)\n"
      "  --sim-response=MS         the mount starts moving MS after a byte (default 50)\n"
      "  --sim-wind=ARCSEC         gusts of wind push the telescope up to this far\n"
      "                            (default 0: no wind)\n"
      "  --sim-wind-interval=S     seconds between gusts on average (default 30)\n"
      "  --sim-reversed=ra|dec|both   the mount's direction wired the other way round\n"
      "  --sim-rotation=DEG        the camera turned on the telescope by DEG degrees,\n"
      "                            clockwise on the screen (default 0: West along the\n"
      "                            columns, North along the rows)\n"
      "  --sim-flip                the picture mirrored: North the other way\n"
      "  --sim-capped[=S]          the telescope is capped (for a dark frame): for the\n"
      "                            whole run, or for the first S seconds\n"
      "  --sim-fault-after=N       the camera stops answering after N handshake edges\n");
}

// Only the mount can fail, and the error text is then the one SimMount::open wrote. The callbacks
// below hold references to the rig's own sky, mount and followed telescope and to the clock: the
// sky and mount must not be replaced while the callbacks are in use, and the clock must outlive
// them. The options are copied into them, so the caller's may go.
std::unique_ptr<SimRig> buildSimRig(const SimOptions& options, TickClock& clock,
                                    std::string* error) {
  auto rig = std::make_unique<SimRig>();
  rig->sky = std::make_unique<Sky>(options.sky());
  rig->mount = SimMount::open(options.mount(), clock, error);
  if (!rig->mount) return nullptr;
  rig->camera = std::make_unique<SimCamera>(*rig->sky, clock, options.camera());

  Sky& sky = *rig->sky;
  SimMount& mount = *rig->mount;
  // The zero of the capped time, which runs from the building of the rig and not from the first
  // exposure.
  const std::uint32_t start = clock.GetTickCount();
  const bool capped = options.capped;
  // Empty stands for the whole run; 30 seconds become 30000 ms.
  const std::optional<double> cappedMs =
      options.cappedSeconds ? std::optional<double>(*options.cappedSeconds * 1000.0) : std::nullopt;
  // A reference, so that the callbacks see coordinates that arrive after the rig is built.
  const FollowedMount& followed = rig->followed;
  const double resolution = sky.settings().resolution;
  // The sky asks where the telescope pointed at every moment of an exposure: the mount
  // (both count their milliseconds from this same tick), and an outside telescope the sky
  // follows, as its coordinates last came.
  // Both move the telescope on its axes; the camera's angle and mirror make pixels of that.
  sky.setPointingSource([&mount, &followed, resolution, options](double ms) {
    // Reads the motions already received and does not poll: bytes that have come in since the last
    // poll are not part of it.
    const Sky::Point own = mount.offsetAt(ms);
    const Sky::Point outside = followed.offset(resolution);
    return options.cameraView({own.x + outside.x, own.y + outside.y});
  });
  rig->camera->setBeforeExposure(
      [&sky, &mount, &followed, &clock, start, capped, cappedMs, options] {
        // Has to come before the offset is read. Corrections take effect from the moment they are
        // polled, so without this the waiting bytes would miss the coming exposure and their
        // motions would start late.
        mount.poll();
        const Sky::Point own = mount.offset();
        const Sky::Point outside = followed.offset(sky.settings().resolution);
        sky.setPointing(options.cameraView({own.x + outside.x, own.y + outside.y}));
        // Without the option the sky's cap is left alone. With it the test is repeated before each
        // exposure, which is how a timed cap comes off: with 30 seconds, an exposure begun at
        // 29999 ms is dark and one at 30000 ms is not. The empty limit is tested first because it
        // must not be dereferenced.
        if (capped)
          sky.setCapped(!cappedMs || elapsedTicks(clock.GetTickCount(), start) < *cappedMs);
      });
  return rig;
}

}  // namespace astreval
