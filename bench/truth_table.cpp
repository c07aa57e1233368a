// SPDX-License-Identifier: GPL-3.0-or-later
// Guiding judged by the simulator's ground truth, one night per condition: the true RMS
// and peak error, the frames where the star was lost or mis-measured, and how the RMS
// compares with the floor the truncated centroid and the image motion set.
//
//   truth_table                   every condition, as a Markdown table
//   truth_table NAME...           only those
//   truth_table --seed=N [NAME...]  another night: other noise, seeing and clouds
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trial/night_conditions.h"

int main(int argc, char** argv) {
  using namespace astreval;
  std::vector<std::string> names;
  long long seed = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::atoll(argv[i] + 7);
    } else {
      names.emplace_back(argv[i]);
    }
  }
  std::printf(
      "| condition | frames | RMS RA, Dec (px) | RMS (\") | peak (px, \") | lost | mis-measured "
      "| jitter (px) | floor (px) | RMS / floor | guider's own RMS, largest (px) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  const auto began = std::chrono::steady_clock::now();
  for (NightCondition& c : nightConditions()) {
    bool wanted = names.empty();
    for (const std::string& name : names) wanted |= name == c.name;
    if (!wanted) continue;
    if (seed >= 0) c.plan.sim.seed = static_cast<std::uint64_t>(seed);
    const NightOutcome o = runGuidedNight(c.plan);
    if (!o.failure.empty()) {
      std::printf("| %s | %s |\n", c.what, o.failure.c_str());
      continue;
    }
    const double res = o.resolution;
    // What the guider itself saw: the offsets it corrected.
    double own = 0.0;
    for (const NightFrame& f : o.frames) own += f.offsetX * f.offsetX + f.offsetY * f.offsetY;
    own = std::sqrt(own / static_cast<double>(o.frames.size()));
    std::printf(
        "| %s | %zu | %.2f, %.2f | %.2f | %.1f, %.1f | %d | %d | %.2f | %.2f | %.2f | %.2f, %d |\n",
        c.what, o.frames.size(), o.rmsX, o.rmsY, o.rms() * res, o.peak, o.peak * res, o.lostFrames,
        o.misMeasuredFrames, std::hypot(o.jitterX, o.jitterY) / std::sqrt(2.0), o.floor(),
        o.floorRatio(), own, o.worstOffset);
    std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr, "%.0f s\n", seconds);
  return 0;
}
