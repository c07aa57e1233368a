#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "measure/frame_buffer.h"
#include "sim/sim_random.h"

namespace astreval {

// The sky the simulated camera looks at, and the camera's sensor: stars with a Gaussian
// seeing profile, sky background, shot and read noise, and a dark current with hot pixels
// that is the same in every frame. Positions are in frame pixels as the guider stores and
// shows the frame: x the column (0 left), y the row (0 top).
struct SkySettings {
  std::uint64_t seed = 1;      // noise, seeing jitter and the hot-pixel pattern
  double resolution = 0.6067;  // arcsec per pixel (the campar.dat defaults' optics)
  double seeing = 3.0;         // arcsec, full width at half maximum of a star
  double jitter = 0.05;        // seeing jitter over one second, in FWHMs (1 sigma)
  int hotPixels = 200;         // pixels with a high dark current
  double guideStarX = 160.0;   // guide star with the telescope at its start pointing
  double guideStarY = 120.0;
  double guideStarFlux = 176000.0;  // electrons per second, the whole star
};

// What the camera's registers make of an exposure.
struct Exposure {
  double milliseconds = 0.0;
  std::uint8_t contrast = 200;      // gain: the level per electron grows with it
  std::uint8_t whiteBalance = 150;  // black level: the whole image brightens with it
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

  explicit Sky(const SkySettings& settings);

  // Where the telescope points, as the shift of every star in pixels (the mount's work).
  void setPointing(Point offset) { pointing_ = offset; }
  Point pointing() const { return pointing_; }
  // With the telescope capped no light arrives: only the dark current and the noise.
  void setCapped(bool capped) { capped_ = capped; }
  bool capped() const { return capped_; }

  // One exposure, as the frame stores it: level 0 black to 63 white. Each call draws new
  // noise and a new seeing jitter from the sky's own generator, so a sky built with the
  // same settings and given the same calls renders the same frames.
  void render(const Exposure& exposure, FrameBuffer& frame);

  // The guide star's position now, without the jitter of any one frame.
  Point guideStar() const;
  Point lastJitter() const { return jitter_; }  // of the last frame rendered, pixels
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
  void addStar(const Star& star, Point offset, double seconds);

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
  sim::SplitMix64 rng_;
  Point pointing_;
  Point jitter_;
  bool capped_ = false;
};

}  // namespace astreval
