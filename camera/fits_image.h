// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace astreval {

// A camera's whole image as a FITS file carries it, before it is fitted to the guider's
// frame. Row 0 is the first row stored in the file, column 0 its first column: the
// sensor's read-out order, which is also the order INDI drivers write.
struct SensorImage {
  int width = 0;   // pixels, NAXIS1
  int height = 0;  // pixels, NAXIS2
  // One of the two holds width x height values, row after row. Whole counts 0..65535
  // (BITPIX 8, and 16 with BZERO 32768) stay integers, which bin fastest; every other
  // kind of value is kept as a float after BZERO and BSCALE.
  std::vector<std::uint16_t> counts;
  std::vector<float> values;
  // Data units per frame level at contrast 200: 1 for 8-bit data, 16 for 16- and 32-bit
  // and float data (taken as 16-bit counts, which is what INDI drivers put in them). A
  // float image whose values all lie within 0..1 is normalised: its values are multiplied
  // by 65535 when decoded.
  double unitsPerLevel = 16.0;
};

struct FitsDecode {
  bool ok = false;
  std::string error;  // one line, no newline, when !ok
};

// The largest image accepted, in pixels: well beyond any astronomy sensor (a 16-bit
// 100-megapixel frame is 200 MB), small enough that a damaged header cannot make the
// program ask for gigabytes.
inline constexpr std::int64_t kMaxSensorPixels = 100'000'000;

// Decodes a FITS file held in memory (an INDI BLOB, a file read whole) with cfitsio: a
// 2-axis image with BITPIX 8, 16, 32 or -32, in the primary HDU or, when that is empty, in
// the first image extension. A tile-compressed image (as a camera driver with compression
// on sends it: an empty primary HDU, then the image as a binary table of RICE_1 tiles) is
// decoded here, not by cfitsio, whose compressed-image code does not survive a damaged
// file. Anything else (a colour cube, no image, a file cut short, absurd dimensions,
// another BITPIX, another compression) is refused with the reason; image is then left
// empty.
FitsDecode decodeFits(const std::uint8_t* data, std::size_t size, SensorImage& image);

}  // namespace astreval
