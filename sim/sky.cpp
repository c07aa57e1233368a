// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sky.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace astreval {

namespace {

constexpr int kRows = FrameBuffer::kRows;
constexpr int kColumns = FrameBuffer::kColumns;
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double kMinSigma = 0.3;                     // pixels: a star is never a point
// Without sub-steps the atmosphere and the pointing are still followed at this step, for
// the exposure's means.
constexpr double kAtmosphereStepMs = 20.0;
// A very long exposure takes longer sub-steps rather than more of them: drawing costs per
// sub-step, and 600 s at 1.2 s steps is still a smooth streak.
constexpr int kMaxSubSteps = 500;
constexpr double kCloudEdgeMs = 3000.0;       // a thin cloud thickens and clears over 3 s
constexpr double kThickCloudEdgeMs = 1000.0;  // a thick one over 1 s
constexpr double kDarkPatternSpread = 0.2;    // pixel-to-pixel dark current, +-20 %

// The turbulence behind the image motion: the wavelength the seeing is quoted at, the
// outer scale, the wind that carries the turbulence across the aperture, and how many
// processes stand for the range of correlation times between D / v and L0 / v.
constexpr double kWavelength = 500e-9;  // m
constexpr double kOuterScale = 25.0;    // m
constexpr double kWindSpeed = 10.0;     // m/s
constexpr int kMotionProcesses = 8;
constexpr double kArcsecPerRadian = 206264.80624709636;

// The fainter field stars around the guide star: their positions in the frame and
// their flux as a share of the guide star's. None lies in the default tracking window.
struct FieldStar {
  double x, y, share;
};
constexpr FieldStar kFieldStars[] = {
    {40.0, 30.0, 0.20},  {270.0, 200.0, 0.08}, {250.0, 50.0, 0.04},
    {70.0, 190.0, 0.02}, {300.0, 130.0, 0.10},
};

// A table of standard normal deviates, the same for every seed: frame noise picks from it,
// which costs one draw of the generator per pixel.
template <std::size_t N>
void fillNormals(std::array<float, N>& table) {
  sim::SplitMix64 rng(0x5EEDF00Dull);
  for (std::size_t i = 0; i < N; i += 2) {
    // Box-Muller; 1 - u keeps the logarithm's argument away from 0.
    const double u = 1.0 - rng.uniform();
    const double v = rng.uniform();
    const double radius = std::sqrt(-2.0 * std::log(u));
    table[i] = static_cast<float>(radius * std::cos(2.0 * M_PI * v));
    if (i + 1 < N) table[i + 1] = static_cast<float>(radius * std::sin(2.0 * M_PI * v));
  }
}

double gaussian(sim::SplitMix64& rng) {
  const double u = 1.0 - rng.uniform();
  const double v = rng.uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

// Seconds until the next of a train of events at random that come every `mean` seconds
// on average.
double waitFor(sim::SplitMix64& rng, double mean) {
  return -mean * std::log(1.0 - rng.uniform());
}

// 0 outside [start, end], 1 inside but for the edges, where it rises and falls smoothly.
double bump(double ms, double start, double end, double edgeMs) {
  if (ms <= start || ms >= end) return 0.0;
  const double edge = std::min(edgeMs, (end - start) / 2.0);
  const double in = std::min(ms - start, end - ms);
  if (in >= edge) return 1.0;
  const double s = std::sin(0.5 * M_PI * in / edge);
  return s * s;
}

// The share of a star's light that falls on each pixel from first to last along one axis:
// the Gaussian integrated over the pixel's width.
void integratedProfile(double centre, double sigma, int first, int last, std::vector<double>& out) {
  out.resize(static_cast<std::size_t>(last - first + 1));
  const double scale = 1.0 / (sigma * std::sqrt(2.0));
  double lower = std::erf((first - 0.5 - centre) * scale);
  for (int p = first; p <= last; ++p) {
    const double upper = std::erf((p + 0.5 - centre) * scale);
    out[static_cast<std::size_t>(p - first)] = 0.5 * (upper - lower);
    lower = upper;
  }
}

}  // namespace

double Sky::gainOf(std::uint8_t contrast) {
  return contrast / (200.0 * kElectronsPerLevel);
}

double Sky::blackLevelOf(std::uint8_t whiteBalance) {
  return (whiteBalance - 128) / 8.0;
}

Sky::Sky(const SkySettings& settings)
    : settings_(settings),
      sigma_(std::max(kMinSigma, settings.seeing / kFwhmPerSigma / settings.resolution)),
      darkRate_(FrameBuffer::kPixels),
      light_(FrameBuffer::kPixels),
      rng_(settings.seed),
      air_(settings.seed ^ 0xA1B05FE8Eull),
      cloudRng_(settings.seed ^ 0xC10D5EEDull) {
  if (!(sigma_ < 50.0)) sigma_ = 50.0;  // NaN or a seeing wider than the field
  fillNormals(normals_);
  // The night begins at a moment like any other: the image motion already under way, the
  // seeing at the figure asked for.
  motion_ = motionProcesses(settings_, sigma_);
  motionPower_ = settings_.jitter ? 1.0 : 5.0 / 6.0;
  for (Motion& m : motion_) m.now = {m.spread * gaussian(air_), m.spread * gaussian(air_)};
  nextCloudMs_ = settings_.cloudInterval > 0.0
                     ? 1000.0 * waitFor(cloudRng_, settings_.cloudInterval)
                     : std::numeric_limits<double>::infinity();

  stars_.push_back({{settings.guideStarX, settings.guideStarY}, settings.guideStarFlux});
  for (const FieldStar& s : kFieldStars) {
    stars_.push_back({{s.x, s.y}, settings.guideStarFlux * s.share});
  }

  // The sensor's fixed pattern comes from its own generator, so it does not depend on how
  // many frames were rendered.
  sim::SplitMix64 pattern(settings.seed ^ 0xDA4C0FFEEull);
  for (float& rate : darkRate_) {
    rate = static_cast<float>(kDarkRate *
                              (1.0 + kDarkPatternSpread * (2.0 * pattern.uniform() - 1.0)));
  }
  const int hot = std::clamp(settings.hotPixels, 0, FrameBuffer::kPixels);
  while (static_cast<int>(hotPixels_.size()) < hot) {
    const int at = static_cast<int>(pattern.next() % FrameBuffer::kPixels);
    if (std::find(hotPixels_.begin(), hotPixels_.end(), at) != hotPixels_.end()) continue;
    hotPixels_.push_back(at);
    darkRate_[static_cast<std::size_t>(at)] +=
        static_cast<float>(kHotRateMin + (kHotRateMax - kHotRateMin) * pattern.uniform());
  }
}

Sky::Point Sky::guideStar() const {
  return {stars_.front().at.x + pointing_.x, stars_.front().at.y + pointing_.y};
}

std::vector<Sky::Motion> Sky::motionProcesses(const SkySettings& settings, double sigmaPixels) {
  if (settings.jitter) {
    const double spread = std::max(0.0, *settings.jitter) * sigmaPixels * kFwhmPerSigma;
    return {{spread, settings.coherence, {}}};
  }
  const double aperture = settings.aperture / 100.0;  // m
  const double fwhm = settings.seeing / kArcsecPerRadian;
  if (!(aperture > 0.0) || !(fwhm > 0.0) || !std::isfinite(aperture)) return {};
  // One axis of the gradient tilt, Kolmogorov: 0.182 (D/r0)^(5/3) (lambda/D)^2 rad^2,
  // r0 = 0.98 lambda / FWHM; then the outer scale's share taken away (never below a tenth
  // of the variance, for an aperture as large as the outer scale).
  const double r0 = 0.98 * kWavelength / fwhm;
  const double lambdaOverD = kWavelength / aperture;
  const double outer =
      std::max(0.1, 1.0 - 1.42 * std::cbrt(std::min(aperture, kOuterScale) / kOuterScale));
  const double variance =
      0.182 * std::pow(aperture / r0, 5.0 / 3.0) * lambdaOverD * lambdaOverD * outer;
  const double spread = std::sqrt(variance) * kArcsecPerRadian / settings.resolution;
  // Correlation times from the crossing time of the aperture to that of the outer scale,
  // evenly in logarithm; the variances as time^(-1/3), summing to the whole.
  const double fast = aperture / kWindSpeed;
  const double slow = std::max(fast, kOuterScale / kWindSpeed);
  std::vector<Motion> processes;
  double weights = 0.0;
  for (int k = 0; k < kMotionProcesses; ++k) {
    const double seconds = fast * std::pow(slow / fast, k / (kMotionProcesses - 1.0));
    const double weight = std::pow(seconds, -1.0 / 3.0);
    processes.push_back({weight, seconds, {}});
    weights += weight;
  }
  for (Motion& m : processes) m.spread = spread * std::sqrt(m.spread / weights);
  return processes;
}

double Sky::expectedJitterPixels(double exposureSeconds) const {
  // The spread of an Ornstein-Uhlenbeck process averaged over x correlation times, each
  // process on its own (they are independent).
  double variance = 0.0;
  for (const Motion& m : motion_) {
    if (!(m.seconds > 0.0)) continue;
    const double x = std::max(exposureSeconds, 0.0) / m.seconds;
    const double share = x < 1e-6 ? 1.0 : 2.0 * (x - 1.0 + std::exp(-x)) / (x * x);
    variance += m.spread * m.spread * share;
  }
  return std::sqrt(variance);
}

void Sky::advanceAtmosphere(double ms) {
  if (!(ms > airMs_)) return;  // it never runs backwards
  const double seconds = (ms - airMs_) / 1000.0;
  airMs_ = ms;
  for (Motion& m : motion_) {
    if (!(m.spread > 0.0)) continue;
    const double keep = m.seconds > 0.0 ? std::exp(-seconds / m.seconds) : 0.0;
    const double fresh = m.spread * std::sqrt(1.0 - keep * keep);
    m.now.x = m.now.x * keep + fresh * gaussian(air_);
    m.now.y = m.now.y * keep + fresh * gaussian(air_);
  }
  if (settings_.seeingWander > 0.0 && settings_.seeingWanderSeconds > 0.0) {
    const double keep = std::exp(-seconds / settings_.seeingWanderSeconds);
    wander_ =
        wander_ * keep + settings_.seeingWander * std::sqrt(1.0 - keep * keep) * gaussian(air_);
  }
}

double Sky::transparencyAt(double ms) {
  while (nextCloudMs_ <= ms) {
    const double length = 1000.0 * settings_.cloudSeconds * (0.5 + cloudRng_.uniform());
    clouds_.push_back({nextCloudMs_, nextCloudMs_ + length, settings_.cloudDepth});
    nextCloudMs_ += 1000.0 * waitFor(cloudRng_, settings_.cloudInterval);
  }
  // Clouds long gone are dropped; a minute back is kept for a query a little behind.
  while (!clouds_.empty() && clouds_.front().end < ms - 60'000.0) clouds_.pop_front();
  double through = 1.0;
  for (const Cloud& cloud : clouds_) {
    through *= 1.0 - (1.0 - cloud.through) * bump(ms, cloud.start, cloud.end, kCloudEdgeMs);
  }
  if (settings_.thickCloudStart >= 0.0) {
    const double start = settings_.thickCloudStart * 1000.0;
    through *=
        1.0 - bump(ms, start, start + settings_.thickCloudSeconds * 1000.0, kThickCloudEdgeMs);
  }
  return std::clamp(through, 0.0, 1.0);
}

void Sky::addStar(const Star& star, Point offset, double electrons, double sigma) {
  const double cx = star.at.x + offset.x;
  const double cy = star.at.y + offset.y;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return;
  const int reach = static_cast<int>(std::ceil(5.0 * sigma)) + 1;
  const double fx = std::floor(cx);
  const double fy = std::floor(cy);
  // Far outside the frame: nothing to draw (and no integer overflow below).
  if (fx + reach < 0 || fx - reach >= kColumns || fy + reach < 0 || fy - reach >= kRows) return;
  const int c0 = std::max(0, static_cast<int>(fx) - reach);
  const int c1 = std::min(kColumns - 1, static_cast<int>(fx) + reach);
  const int r0 = std::max(0, static_cast<int>(fy) - reach);
  const int r1 = std::min(kRows - 1, static_cast<int>(fy) + reach);
  integratedProfile(cx, sigma, c0, c1, profileX_);
  integratedProfile(cy, sigma, r0, r1, profileY_);
  for (int r = r0; r <= r1; ++r) {
    const double rowShare = electrons * profileY_[static_cast<std::size_t>(r - r0)];
    float* const row = light_.data() + r * kColumns;
    for (int c = c0; c <= c1; ++c) {
      row[c] += static_cast<float>(rowShare * profileX_[static_cast<std::size_t>(c - c0)]);
    }
  }
}

void Sky::render(const Exposure& exposure, FrameBuffer& frame) {
  const double ms = std::max(0.0, exposure.milliseconds);
  const double seconds = ms / 1000.0;
  const double startMs = exposure.startMs.value_or(lastEndMs_);
  lastEndMs_ = startMs + ms;

  // Follow the exposure step by step: where the telescope points, where the atmosphere
  // moves the image, how much light comes through.
  const bool smear = settings_.subStepMs > 0.0;
  const double stepMs = smear ? settings_.subStepMs : kAtmosphereStepMs;
  const int steps = std::clamp(static_cast<int>(std::ceil(ms / stepMs)), 1, kMaxSubSteps);
  const double dt = ms / steps;
  samples_.resize(static_cast<std::size_t>(steps));
  double light = 0.0, factor = 0.0;
  Point pointing, seeing, timePointing, timeSeeing;
  for (int i = 0; i < steps; ++i) {
    const double t = startMs + (i + 0.5) * dt;
    advanceAtmosphere(t);
    const double scale = std::exp(wander_);
    const double motionScale = std::exp(wander_ * motionPower_);
    Point motion;
    for (const Motion& m : motion_) {
      motion.x += m.now.x * motionScale;
      motion.y += m.now.y * motionScale;
    }
    const Point at = source_ ? source_(t) : pointing_;
    const double through = capped_ ? 0.0 : transparencyAt(t);
    samples_[static_cast<std::size_t>(i)] = {{at.x + motion.x, at.y + motion.y}, through};
    light += through;
    factor += scale;
    pointing = {pointing.x + through * at.x, pointing.y + through * at.y};
    seeing = {seeing.x + through * motion.x, seeing.y + through * motion.y};
    timePointing = {timePointing.x + at.x, timePointing.y + at.y};
    timeSeeing = {timeSeeing.x + motion.x, timeSeeing.y + motion.y};
  }
  factor /= steps;
  truth_.startMs = startMs;
  truth_.endMs = startMs + ms;
  truth_.subSteps = smear ? steps : 1;
  truth_.transparency = light / steps;
  truth_.seeingFwhm = settings_.seeing * factor;
  if (light > 0.0) {
    truth_.pointing = {pointing.x / light, pointing.y / light};
    truth_.seeing = {seeing.x / light, seeing.y / light};
  } else {
    truth_.pointing = {timePointing.x / steps, timePointing.y / steps};
    truth_.seeing = {timeSeeing.x / steps, timeSeeing.y / steps};
  }
  truth_.guideStar = {stars_.front().at.x + truth_.pointing.x + truth_.seeing.x,
                      stars_.front().at.y + truth_.pointing.y + truth_.seeing.y};

  // The seeing of the frame sets its stars' width; it wanders too slowly to change within
  // one exposure.
  const double sigma = std::clamp(sigma_ * factor, kMinSigma, 50.0);
  const double stepSeconds = seconds / steps;
  std::fill(light_.begin(), light_.end(), static_cast<float>(kSkyRate * stepSeconds * light));
  if (!smear) {
    // Drawn once, at the light's mean position.
    samples_.assign(
        1, {{truth_.pointing.x + truth_.seeing.x, truth_.pointing.y + truth_.seeing.y}, light});
  }
  for (const Sample& sample : samples_) {
    if (!(sample.through > 0.0)) continue;
    for (const Star& star : stars_)
      addStar(star, sample.at, star.flux * stepSeconds * sample.through, sigma);
  }

  const float gain = static_cast<float>(gainOf(exposure.contrast));
  const float black = static_cast<float>(blackLevelOf(exposure.whiteBalance));
  const float darkSeconds = static_cast<float>(seconds);
  constexpr float kReadVariance = static_cast<float>(kReadNoise * kReadNoise);
  std::uint8_t* const out = frame.data();
  for (int i = 0; i < FrameBuffer::kPixels; ++i) {
    float electrons =
        light_[static_cast<std::size_t>(i)] + darkRate_[static_cast<std::size_t>(i)] * darkSeconds;
    // Shot noise (Poisson, as a Gaussian of the same variance) and read noise together.
    electrons += std::sqrt(std::max(electrons, 0.0f) + kReadVariance) * normal();
    const float level = std::floor(electrons * gain + black + 0.5f);
    out[i] = static_cast<std::uint8_t>(std::clamp(level, 0.0f, static_cast<float>(kMaxLevel)));
  }
}

}  // namespace astreval
