// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/frame_buffer.h"

namespace astreval {

// The FITS side of a recorded frame: 320 x 240, BITPIX 8 (unsigned bytes, levels 0..63).
// Rows are stored bottom row first, so that FITS viewers, which draw the first row at the
// bottom, show the frame the way up the camera view does; ROWORDER says so.
inline constexpr const char* kTickCard = "TICKMS";  // ms, the cycle's clock when shown

struct FitsFrameRead {
  bool ok = false;
  std::string error;  // why not, when not ok
  // The frame's times, each when its card is there and readable.
  std::optional<std::uint32_t> tickMs;  // TICKMS: our clock when the frame was shown
  std::optional<double> exposureS;      // EXPTIME (or EXPOSURE), seconds, finite and >= 0
  std::optional<double> startMs;        // DATE-OBS: UTC start of the exposure, ms since 1970
  // Cards that are there but cannot be read as what they mean; the frame is still read,
  // as if the card were not there.
  struct CardNote {
    std::string card;  // its keyword
    std::string text;  // one line, no newline, naming the card
  };
  std::vector<CardNote> notes;
};

// Reads a 320 x 240 frame of bytes into frame, levels above 63 taken as 63: a frame this
// program recorded, or one made elsewhere. Rows are stored bottom row first unless the
// file says ROWORDER = 'TOP-DOWN' (bottom-up is what FITS readers assume). The frame is
// left alone when the file is not such a frame.
FitsFrameRead readFitsFrame(const std::string& path, FrameBuffer& frame);

}  // namespace astreval
