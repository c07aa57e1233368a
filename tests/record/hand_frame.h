// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "guiding/frame_observer.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "measure/frame_buffer.h"
#include "state/camera_settings.h"

namespace astreval::testing {

// A frame handed to an observer (the guide log, the recorder) as the cycle hands it, with
// the measurement and the correction the test chooses.
struct HandFrame {
  HandFrame() { params.setDefaults(); }
  ShownFrame shown(std::uint32_t tick, const GuideCorrection* sent, std::int16_t starPixels = 40,
                   bool starLost = false, bool invertRa = false, bool invertDec = false) const {
    return ShownFrame{frame,     tick,     1000.0,    camera, params,          100,      70,
                      50,        50,       150,       120,    starPixels,      20,       40,
                      histogram, invertRa, invertDec, false,  sent != nullptr, starLost, sent};
  }
  FrameBuffer frame;
  CameraSettings camera;
  GuideParams params;
  std::array<std::int16_t, 64> histogram{};
};

}  // namespace astreval::testing
