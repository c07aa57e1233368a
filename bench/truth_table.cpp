// SPDX-License-Identifier: GPL-3.0-or-later
// Guiding judged by the simulator's ground truth under each night condition: the true RMS
// and peak error, the frames where the star was lost or mis-measured, and how the RMS
// compares with the floor the truncated centroid and the image motion set.
//
//   truth_table                      every condition on its own night, as a Markdown table
//   truth_table NAME...              only those
//   truth_table --seed=N [NAME...]   another night: other noise, seeing and clouds
//   truth_table --seeds=1-8 [NAME...]  every row over those nights (also --seeds=3 or
//                                    --seeds=1,4,7): per row the mean and largest RMS, the
//                                    largest peak, and the nights that ran away
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "trial/night_conditions.h"

namespace {

using namespace astreval;

// A night runs away when the guider measures something other than the star (more than 2 %
// of its frames measured more than 2 px from where the light fell, as the closed-loop
// tests count a night lost) and the telescope goes this far from where tracking began, or
// farther. A peak as far with fewer frames mis-measured is said apart: on the clear rows
// it is the loop lagging a fast drift while the declination gears take up their play.
constexpr double kRunawayPixels = 10.0;
constexpr double kStrayShare = 0.02;

// "1-8", "3", "1,4,7" or a mix ("1-3,7"): the seeds in order, none twice. Empty when the
// text is not such a list.
std::vector<std::uint64_t> seedList(const char* text) {
  std::vector<std::uint64_t> seeds;
  std::string rest(text);
  if (rest.empty()) return {};
  std::size_t at = 0;
  while (at <= rest.size()) {
    const std::size_t comma = std::min(rest.find(',', at), rest.size());
    const std::string part = rest.substr(at, comma - at);
    const std::size_t dash = part.find('-');
    char* end = nullptr;
    const std::string first = part.substr(0, dash);
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return {};
    const unsigned long long low = std::strtoull(first.c_str(), &end, 10);
    unsigned long long high = low;
    if (dash != std::string::npos) {
      const std::string last = part.substr(dash + 1);
      if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return {};
      high = std::strtoull(last.c_str(), &end, 10);
    }
    // A range backwards, or one too long to be meant, is not a list.
    if (high < low || high - low > 10000) return {};
    for (unsigned long long s = low; s <= high; ++s) {
      if (std::find(seeds.begin(), seeds.end(), s) == seeds.end()) seeds.push_back(s);
    }
    at = comma + 1;
  }
  return seeds;
}

double ownRms(const NightOutcome& o) {
  double own = 0.0;
  for (const NightFrame& f : o.frames) own += f.offsetX * f.offsetX + f.offsetY * f.offsetY;
  return std::sqrt(own / static_cast<double>(o.frames.size()));
}

void oneNight(const NightCondition& c) {
  const NightOutcome o = runGuidedNight(c.plan);
  if (!o.failure.empty()) {
    std::printf("| %s | %s |\n", c.what, o.failure.c_str());
    return;
  }
  const double res = o.resolution;
  std::printf(
      "| %s | %zu | %.2f, %.2f | %.2f | %.1f, %.1f | %d | %d | %.2f | %.2f | %.2f | %.2f, %d |\n",
      c.what, o.frames.size(), o.rmsX, o.rmsY, o.rms() * res, o.peak, o.peak * res, o.lostFrames,
      o.misMeasuredFrames, std::hypot(o.jitterX, o.jitterY) / std::sqrt(2.0), o.floor(),
      o.floorRatio(), ownRms(o), o.worstOffset);
}

// The row over several nights. The RMS figures are over the nights that did not run away
// (a runaway's RMS says only how far it went); the peak over every night that ran.
void overNights(const NightCondition& c, const std::vector<std::uint64_t>& seeds) {
  int ran = 0, runaways = 0, stayed = 0;
  double sumRms = 0.0, largestRms = 0.0, largestPeak = 0.0, largestRatio = 0.0;
  int lost = 0, misMeasured = 0;
  std::vector<std::pair<std::string, std::string>> failures;  // reason, seeds
  std::string runawaySeeds, lagSeeds;
  for (const std::uint64_t seed : seeds) {
    NightPlan plan = c.plan;
    plan.sim.seed = seed;
    const NightOutcome o = runGuidedNight(plan);
    if (!o.failure.empty()) {
      // Seeds after each reason: "no star to track: 1, 3".
      bool known = false;
      for (auto& [reason, list] : failures) {
        if (reason != o.failure) continue;
        list += ", " + std::to_string(seed);
        known = true;
      }
      if (!known) failures.emplace_back(o.failure, std::to_string(seed));
      continue;
    }
    ++ran;
    largestPeak = std::max(largestPeak, o.peak);
    lost += o.lostFrames;
    misMeasured += o.misMeasuredFrames;
    const bool few = o.misMeasuredFrames <= kStrayShare * static_cast<double>(o.frames.size());
    if (o.peak >= kRunawayPixels && few) {
      lagSeeds += (lagSeeds.empty() ? "" : ", ") + std::to_string(seed);
    } else if (o.peak >= kRunawayPixels) {
      ++runaways;
      runawaySeeds += (runawaySeeds.empty() ? "" : ", ") + std::to_string(seed);
      continue;
    }
    ++stayed;
    const double rms = o.rms() * o.resolution;
    sumRms += rms;
    largestRms = std::max(largestRms, rms);
    largestRatio = std::max(largestRatio, o.floorRatio());
  }
  std::string other;
  for (const auto& [reason, list] : failures) {
    other += (other.empty() ? "" : "; ") + reason + ": " + list;
  }
  if (!runawaySeeds.empty()) {
    other += (other.empty() ? "" : "; ") + std::string("ran away: ") + runawaySeeds;
  }
  if (!lagSeeds.empty()) {
    other += (other.empty() ? "" : "; ") + std::string("10 px or more, few frames mis-measured: ") +
             lagSeeds;
  }
  if (stayed > 0) {
    std::printf("| %s | %d of %zu | %.2f | %.2f | %.2f | %.1f | %d | %d | %d | %s |\n", c.what, ran,
                seeds.size(), sumRms / stayed, largestRms, largestRatio, largestPeak, lost,
                misMeasured, runaways, other.c_str());
  } else {
    std::printf("| %s | %d of %zu | | | | %.1f | %d | %d | %d | %s |\n", c.what, ran, seeds.size(),
                largestPeak, lost, misMeasured, runaways, other.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  long long seed = -1;
  std::vector<std::uint64_t> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::atoll(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--seeds=", 8) == 0) {
      seeds = seedList(argv[i] + 8);
      if (seeds.empty()) {
        std::fprintf(stderr, "truth_table: --seeds takes seeds such as 1-8, 3 or 1,4,7, not %s\n",
                     argv[i] + 8);
        return 2;
      }
    } else {
      names.emplace_back(argv[i]);
    }
  }
  if (seeds.empty()) {
    std::printf(
        "| condition | frames | RMS RA, Dec (px) | RMS (\") | peak (px, \") | lost | mis-measured "
        "| jitter (px) | floor (px) | RMS / floor | guider's own RMS, largest (px) |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
  } else {
    std::printf(
        "| condition | nights run | mean RMS (\") | largest RMS (\") | largest RMS / floor "
        "| largest peak (px) | lost | mis-measured | ran away | the other nights |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
  }
  const auto began = std::chrono::steady_clock::now();
  for (NightCondition& c : nightConditions()) {
    bool wanted = names.empty();
    for (const std::string& name : names) wanted |= name == c.name;
    if (!wanted) continue;
    if (!seeds.empty()) {
      overNights(c, seeds);
    } else {
      if (seed >= 0) c.plan.sim.seed = static_cast<std::uint64_t>(seed);
      oneNight(c);
    }
    std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr, "%.0f s\n", seconds);
  return 0;
}
