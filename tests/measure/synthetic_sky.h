// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "measure/frame_buffer.h"

namespace astreval {

// A synthetic sensor image: a background plane, Gaussian stars integrated over each pixel
// (so the light's centre is exactly known), Gaussian read noise from a fixed seed.
struct Synthetic {
  int width = 0;
  int height = 0;
  std::vector<double> values;

  Synthetic(int w, int h, double level) : width(w), height(h), values(std::size_t(w) * h, level) {}

  double& at(int x, int y) { return values[std::size_t(y) * width + x]; }

  void gradient(double perX, double perY) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) at(x, y) += perX * x + perY * y;
  }
  // total: the star's whole signal; sigma: its profile, pixels.
  void star(double cx, double cy, double sigma, double total) {
    const auto cdf = [&](double t) { return 0.5 * std::erfc(-t / (sigma * std::sqrt(2.0))); };
    const int reach = static_cast<int>(std::ceil(6 * sigma)) + 1;
    for (int y = std::max(0, int(cy) - reach); y < std::min(height, int(cy) + reach + 1); ++y)
      for (int x = std::max(0, int(cx) - reach); x < std::min(width, int(cx) + reach + 1); ++x)
        at(x, y) += total * (cdf(x + 0.5 - cx) - cdf(x - 0.5 - cx)) *
                    (cdf(y + 0.5 - cy) - cdf(y - 0.5 - cy));
  }
  void noise(double sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    for (double& v : values) v += normal(random);
  }
  std::vector<std::uint16_t> counts() const {
    std::vector<std::uint16_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      out[i] = static_cast<std::uint16_t>(std::clamp(std::lround(values[i]), 0L, 65535L));
    return out;
  }
  FrameBuffer frame() const {  // needs 320 x 240
    FrameBuffer f;
    for (int y = 0; y < FrameBuffer::kRows; ++y)
      for (int x = 0; x < FrameBuffer::kColumns; ++x)
        f.at(y, x) = static_cast<std::uint8_t>(
            std::clamp(std::lround(values[std::size_t(y) * width + x]), 0L, 63L));
    return f;
  }
};

}  // namespace astreval
