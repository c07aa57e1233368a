// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The exposure codes and times belong to the acquisition cycle, under guiding/.
#include "guiding/exposure.h"
