// Guiding judged by the simulator's ground truth, one night per condition: the true RMS
// and peak error, the frames where the star was lost or mis-measured, and how the RMS
// compares with the floor the truncated centroid and the image motion set.
//
//   truth_table            every condition, as a Markdown table
//   truth_table NAME...    only those
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "trial/night_conditions.h"

int main(int argc, char** argv) {
  using namespace astreval;
  std::printf(
      "| condition | frames | RMS RA, Dec (px) | RMS (\") | peak (px, \") | lost | mis-measured "
      "| jitter (px) | floor (px) | RMS / floor |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  const auto began = std::chrono::steady_clock::now();
  for (const NightCondition& c : nightConditions()) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted |= std::strcmp(argv[i], c.name) == 0;
    if (!wanted) continue;
    const NightOutcome o = runGuidedNight(c.plan);
    if (!o.failure.empty()) {
      std::printf("| %s | %s |\n", c.what, o.failure.c_str());
      continue;
    }
    const double res = o.resolution;
    std::printf("| %s | %zu | %.2f, %.2f | %.2f | %.1f, %.1f | %d | %d | %.2f | %.2f | %.2f |\n",
                c.what, o.frames.size(), o.rmsX, o.rmsY, o.rms() * res, o.peak, o.peak * res,
                o.lostFrames, o.misMeasuredFrames,
                std::hypot(o.jitterX, o.jitterY) / std::sqrt(2.0), o.floor(), o.floorRatio());
    std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr, "%.0f s\n", seconds);
  return 0;
}
