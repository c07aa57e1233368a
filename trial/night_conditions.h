// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "trial/guided_night.h"

namespace astreval {

// The conditions a guider meets, one night each: an ordinary night (the simulator's
// defaults: 3" seeing that wanders, 2"/min and 1"/min of drift, 5" of periodic error, 3"
// of declination backlash, a guide rate 5 % slow, 2 s exposures) and the same night with
// one thing changed. The closed-loop tests judge them; the table program prints them.
struct NightCondition {
  const char* name;
  const char* what;  // in words, for the table
  NightPlan plan;
};

// Every row with the whole-pixel measurement, then every row again in the fine mode (the
// name ending "Fine", the words ", fine").
std::vector<NightCondition> nightConditions();

}  // namespace astreval
