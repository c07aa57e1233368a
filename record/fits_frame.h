// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measure/frame_buffer.h"

namespace astreval {

// The FITS side of a recorded frame: 320 x 240, BITPIX 8 (unsigned bytes, levels 0..63).
// Rows are stored bottom row first, so that FITS viewers, which draw the first row at the
// bottom, show the frame the way up the camera view does; ROWORDER says so.
inline constexpr const char* kTickCard = "TICKMS";  // ms, the cycle's clock when shown

struct FitsFrameRead {
  bool ok = false;
  std::string error;  // why not, when not ok
  std::uint32_t tickMs = 0;
  double exposureS = 0.0;
};

// Reads a recorded frame into frame; the frame is left alone when the file is not one.
FitsFrameRead readFitsFrame(const std::string& path, FrameBuffer& frame);

}  // namespace astreval
