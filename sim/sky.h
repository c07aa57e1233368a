// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "measure/frame_buffer.h"
#include "sim/sim_random.h"

namespace astreval {

// The sky the simulated camera looks at, and the camera's sensor: stars with a Gaussian
// seeing profile, sky background, shot and read noise, and a dark current with hot pixels
// that is the same in every frame. Positions are in frame pixels as the guider stores and
// shows the frame: x the column (0 left), y the row (0 top).
//
// An exposure is integrated over time, as a sensor does: it is cut into sub-steps
// (subStepMs), and at the middle of each the stars are drawn where the telescope points
// then (the pointing source: the mount's drift, periodic error and guide motions) plus the
// atmosphere's image motion then, dimmed by the clouds then. A star that moves during the
// exposure is a streak.
//
// The seeing, as a small telescope sees it:
// - Image motion. The atmosphere moves the whole small field together, by the wavefront's
//   tilt over the aperture. For a very short exposure its spread per axis is that of the
//   gradient tilt: sigma^2 = 0.182 (D/r0)^(5/3) (lambda/D)^2 (Kolmogorov turbulence, one
//   axis; Fried's r0 from the seeing, FWHM = 0.98 lambda / r0 at 500 nm), less a finite
//   outer scale's share: 1 - 1.42 (D/L0)^(1/3), the first term of the von Karman
//   spectrum's correction, with L0 = 25 m. 3" seeing on a 20 cm aperture moves the star by
//   about 0.8" per axis; a larger aperture averages more of the tilt away (sigma goes as
//   D^(-1/6)), and a worse seeing moves it more (as FWHM^(5/6)).
//   In time the tilt is blown across the aperture by the wind (10 m/s): it decorrelates
//   in the crossing time D / v for the small eddies and L0 / v for the largest. The motion
//   is the sum of Ornstein-Uhlenbeck processes (random walks pulled back to 0) whose
//   correlation times are spread evenly in logarithm from D / v to L0 / v, their variances
//   going as time^(-1/3): together they give the tilt's f^(-2/3) temporal spectrum between
//   v / L0 and v / D, flat below. An exposure of T seconds averages each process: its
//   frame-to-frame spread is sigma_k sqrt(2 (tau/T)^2 (T/tau - 1 + exp(-T/tau))), so the
//   spread falls slowly with the exposure, about as T^(-1/6) (for a 20 cm aperture at 3":
//   0.82" for a very short exposure, 0.50" at 0.5 s, 0.35" at 2 s, 0.28" at 4 s), and
//   frames shorter than the long times are correlated from one to the next, not white.
//   With `jitter` set the older model holds instead: one process of spread `jitter`
//   FWHMs and correlation time `coherence`, the aperture not used.
// - The seeing itself wanders through the night: the FWHM is `seeing` times
//   exp(w), w an Ornstein-Uhlenbeck process of spread `seeingWander` (0.15: a 3" night
//   spends most of its time between 2.6" and 3.5") and correlation time
//   `seeingWanderSeconds` (15 minutes). It starts at `seeing`; the image motion scales
//   with it (as its 5/6 power with the aperture's figure, linearly with `jitter`).
//
// Clouds: thin clouds pass at random (on average every `cloudInterval` seconds, each some
// `cloudSeconds` long) and let `cloudDepth` of the light through at their thickest; a thick
// cloud (`thickCloudStart`, `thickCloudSeconds`) lets nothing through. Stars and sky
// background dim together; the dark current and the hot pixels do not.
struct SkySettings {
  std::uint64_t seed = 1;      // noise, seeing, clouds and the hot-pixel pattern
  double resolution = 0.6067;  // arcsec per pixel (the campar.dat defaults' optics)
  double seeing = 3.0;         // arcsec, full width at half maximum of a star
  double aperture = 20.0;      // cm, the guide scope's: sets the image motion
  // The older image-motion model: a very short exposure's motion in FWHMs (1 sigma per
  // axis) with one correlation time, `coherence` seconds. Unset: from the aperture.
  std::optional<double> jitter = std::nullopt;
  double coherence = 0.3;
  double seeingWander = 0.0;           // the seeing's slow wander, 1 sigma of its logarithm
  double seeingWanderSeconds = 900.0;  // its correlation time
  double subStepMs = 20.0;             // integration step; 0: each exposure drawn once, unsmeared
  double cloudInterval = 0.0;          // seconds between thin clouds on average; 0: a clear sky
  double cloudSeconds = 20.0;          // how long one passes, on average
  double cloudDepth = 0.3;             // the share of the light a thin cloud lets through
  double thickCloudStart = -1.0;       // seconds into the night; negative: none
  double thickCloudSeconds = 0.0;      // how long it hides the stars
  int hotPixels = 200;                 // pixels with a high dark current
  double guideStarX = 160.0;           // guide star with the telescope at its start pointing
  double guideStarY = 120.0;
  double guideStarFlux = 176000.0;  // electrons per second, the whole star
};

// What the camera's registers make of an exposure, and when it was taken.
struct Exposure {
  double milliseconds = 0.0;
  std::uint8_t contrast = 200;      // gain: the level per electron grows with it
  std::uint8_t whiteBalance = 150;  // black level: the whole image brightens with it
  // Its start on the sky's clock (milliseconds since the night began); none: right after
  // the exposure before. An exposure never starts before the last one ended.
  std::optional<double> startMs = std::nullopt;
};

class Sky {
 public:
  // The sensor's constants, in electrons.
  static constexpr double kElectronsPerLevel = 16.0;  // at contrast 200
  static constexpr double kReadNoise = 8.0;           // electrons RMS per read
  static constexpr double kSkyRate = 48.0;            // electrons per second per pixel
  static constexpr double kDarkRate = 5.0;            // electrons per second per pixel
  static constexpr double kHotRateMin = 200.0;        // electrons per second, hot pixels
  static constexpr double kHotRateMax = 3000.0;
  static constexpr int kMaxLevel = 63;  // levels clip here: a saturated pixel reads 63

  struct Point {
    double x = 0.0;
    double y = 0.0;
  };
  struct Star {
    Point at;     // with the telescope at its start pointing
    double flux;  // electrons per second
  };

  // The truth about the last frame rendered: what the frame shows, as opposed to what a
  // guider measures in it. Means over the exposure, weighted by the light that came
  // through (by time alone when none did).
  struct FrameTruth {
    double startMs = 0.0;  // on the sky's clock
    double endMs = 0.0;
    Point pointing;             // the telescope's mean pointing, pixels (the mount's work)
    Point seeing;               // the atmosphere's mean image motion, pixels
    Point guideStar;            // where the guide star's light fell on average: start + both
    double transparency = 1.0;  // the share of the light that came through, mean
    double seeingFwhm = 0.0;    // arcsec, the seeing of this frame
    int subSteps = 1;
  };

  explicit Sky(const SkySettings& settings);

  // Where the telescope points, as the shift of every star in pixels (the mount's work).
  // With a pointing source the sky asks it for each sub-step's pointing (milliseconds on
  // the sky's clock); without one the pointing set here holds through the exposure.
  void setPointing(Point offset) { pointing_ = offset; }
  Point pointing() const { return pointing_; }
  void setPointingSource(std::function<Point(double ms)> source) { source_ = std::move(source); }
  // With the telescope capped no light arrives: only the dark current and the noise.
  void setCapped(bool capped) { capped_ = capped; }
  bool capped() const { return capped_; }

  // One exposure, as the frame stores it: level 0 black to 63 white. Each call draws new
  // noise from the sky's own generator, and the atmosphere moves on by its own, so a sky
  // built with the same settings and given the same calls renders the same frames.
  void render(const Exposure& exposure, FrameBuffer& frame);

  // The guide star's position now, without the image motion of any one frame.
  Point guideStar() const;
  const FrameTruth& lastTruth() const { return truth_; }
  // The frame-to-frame spread of the image motion an exposure of this length shows on
  // average (1 sigma per axis, pixels) at the night's starting seeing.
  double expectedJitterPixels(double exposureSeconds) const;
  const std::vector<Star>& stars() const { return stars_; }
  // Hot-pixel positions (row * 320 + column), the same for every frame.
  const std::vector<int>& hotPixels() const { return hotPixels_; }
  double sigmaPixels() const { return sigma_; }  // of the star profile
  const SkySettings& settings() const { return settings_; }

  // From the camera's level per electron and black level to the stored level, before
  // clipping: levels = electrons * contrast / (200 * 16) + (whiteBalance - 128) / 8.
  static double gainOf(std::uint8_t contrast);
  static double blackLevelOf(std::uint8_t whiteBalance);

 private:
  double normal() { return normals_[rng_.next() >> (64 - kNormalBits)]; }
  void addStar(const Star& star, Point offset, double electronsShare, double sigma);
  // The atmosphere at time ms, which never runs backwards: image motion in pixels at the
  // night's starting seeing, the seeing's factor, and the clouds' transparency.
  void advanceAtmosphere(double ms);
  // The image motion's processes at the night's starting seeing: per axis, the spread
  // (pixels) and the correlation time (seconds) of each.
  struct Motion {
    double spread;
    double seconds;
    Point now;
  };
  static std::vector<Motion> motionProcesses(const SkySettings& settings, double sigmaPixels);
  double transparencyAt(double ms);

  struct Sample {
    Point at;        // where the stars are shifted to, pixels
    double through;  // the share of the light that comes through
  };
  struct Cloud {
    double start, end;  // ms
    double through;     // the share of the light let through at its thickest
  };

  static constexpr int kNormalBits = 12;

  SkySettings settings_;
  double sigma_;  // star profile, pixels
  std::vector<Star> stars_;
  std::vector<float> darkRate_;  // electrons per second, per pixel
  std::vector<int> hotPixels_;
  std::vector<float> light_;  // electrons of the exposure being rendered
  std::array<float, 1 << kNormalBits> normals_{};
  std::vector<double> profileX_;
  std::vector<double> profileY_;
  std::vector<Sample> samples_;  // of the exposure being rendered
  sim::SplitMix64 rng_;
  sim::SplitMix64 air_;  // the atmosphere's own: the frame noise does not move it
  // The clouds' own: an image motion made otherwise (another aperture) keeps the night's
  // clouds.
  sim::SplitMix64 cloudRng_;
  std::function<Point(double)> source_;
  Point pointing_;
  bool capped_ = false;
  FrameTruth truth_;
  double airMs_ = 0.0;          // the atmosphere's time
  std::vector<Motion> motion_;  // image motion, pixels at the starting seeing
  double motionPower_ = 1.0;    // how the motion follows the seeing's factor
  double wander_ = 0.0;         // logarithm of the seeing's factor
  double nextCloudMs_ = 0.0;
  std::deque<Cloud> clouds_;
  double lastEndMs_ = 0.0;
};

}  // namespace astreval
