// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

namespace astreval {

// One camera frame: 240 rows of 320 grey levels 0 (black) to 63 (white). Row 0 is the
// top of the image as shown. Each row is one contiguous block of 320 bytes.
class FrameBuffer {
 public:
  static constexpr int kRows = 240;
  static constexpr int kColumns = 320;
  static constexpr int kPixels = kRows * kColumns;

  FrameBuffer() : pixels_(kPixels, 0) {}

  std::uint8_t* row(int r) { return pixels_.data() + r * kColumns; }
  const std::uint8_t* row(int r) const { return pixels_.data() + r * kColumns; }
  std::uint8_t& at(int r, int c) { return pixels_[static_cast<std::size_t>(r * kColumns + c)]; }
  std::uint8_t at(int r, int c) const {
    return pixels_[static_cast<std::size_t>(r * kColumns + c)];
  }
  void fill(std::uint8_t value) { pixels_.assign(kPixels, value); }
  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }

  bool operator==(const FrameBuffer&) const = default;

 private:
  std::vector<std::uint8_t> pixels_;
};

}  // namespace astreval
