#include "sim/sky.h"

#include <algorithm>
#include <cmath>

namespace astreval {

namespace {

constexpr int kRows = FrameBuffer::kRows;
constexpr int kColumns = FrameBuffer::kColumns;
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double kMinSigma = 0.3;                     // pixels: a star is never a point
// Exposures shorter than this freeze the seeing no further: its jitter stops growing.
constexpr double kShortestJitterSeconds = 0.1;
constexpr double kDarkPatternSpread = 0.2;  // pixel-to-pixel dark current, +-20 %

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
      rng_(settings.seed) {
  if (!(sigma_ < 50.0)) sigma_ = 50.0;  // NaN or a seeing wider than the field
  fillNormals(normals_);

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

void Sky::addStar(const Star& star, Point offset, double seconds) {
  const double cx = star.at.x + offset.x;
  const double cy = star.at.y + offset.y;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return;
  const int reach = static_cast<int>(std::ceil(5.0 * sigma_)) + 1;
  const double fx = std::floor(cx);
  const double fy = std::floor(cy);
  // Far outside the frame: nothing to draw (and no integer overflow below).
  if (fx + reach < 0 || fx - reach >= kColumns || fy + reach < 0 || fy - reach >= kRows) return;
  const int c0 = std::max(0, static_cast<int>(fx) - reach);
  const int c1 = std::min(kColumns - 1, static_cast<int>(fx) + reach);
  const int r0 = std::max(0, static_cast<int>(fy) - reach);
  const int r1 = std::min(kRows - 1, static_cast<int>(fy) + reach);
  integratedProfile(cx, sigma_, c0, c1, profileX_);
  integratedProfile(cy, sigma_, r0, r1, profileY_);
  const double electrons = star.flux * seconds;
  for (int r = r0; r <= r1; ++r) {
    const double rowShare = electrons * profileY_[static_cast<std::size_t>(r - r0)];
    float* const row = light_.data() + r * kColumns;
    for (int c = c0; c <= c1; ++c) {
      row[c] += static_cast<float>(rowShare * profileX_[static_cast<std::size_t>(c - c0)]);
    }
  }
}

void Sky::render(const Exposure& exposure, FrameBuffer& frame) {
  const double seconds = std::max(0.0, exposure.milliseconds) / 1000.0;

  // The atmosphere moves every star of this small field together; a longer exposure
  // averages more of its motion.
  const double fwhmPixels = sigma_ * kFwhmPerSigma;
  const double jitterSigma =
      settings_.jitter * fwhmPixels / std::sqrt(std::max(seconds, kShortestJitterSeconds));
  jitter_ = {jitterSigma * normal(), jitterSigma * normal()};

  std::fill(light_.begin(), light_.end(), capped_ ? 0.0f : static_cast<float>(kSkyRate * seconds));
  if (!capped_) {
    const Point offset{pointing_.x + jitter_.x, pointing_.y + jitter_.y};
    for (const Star& star : stars_) addStar(star, offset, seconds);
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
