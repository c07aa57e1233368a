// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace astreval {

// The 16-bit counts of a sensor image, row after row, as a vector of them would hold them.
// They may also live in the memory of the bytes they were decoded from (adopt): a FITS
// file's image of 16-bit counts is turned into native counts where it lies, so that a
// camera's frame is never held twice.
class SensorCounts {
 public:
  using value_type = std::uint16_t;
  using iterator = std::uint16_t*;
  using const_iterator = const std::uint16_t*;

  SensorCounts() = default;
  SensorCounts(std::initializer_list<std::uint16_t> counts);
  SensorCounts(const std::vector<std::uint16_t>& counts);  // NOLINT: counts are counts

  // n counts of 0, in memory of their own.
  void resize(std::size_t n);
  // Takes bytes whose first 2 x n bytes hold n counts in this machine's order; bytes may
  // be longer (what lay behind the counts), and are held as they are.
  void adopt(std::vector<std::uint8_t> bytes, std::size_t n);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Operator new's memory is aligned for any count.
  std::uint16_t* data() { return reinterpret_cast<std::uint16_t*>(storage_.data()); }
  const std::uint16_t* data() const {
    return reinterpret_cast<const std::uint16_t*>(storage_.data());
  }
  std::uint16_t& operator[](std::size_t i) { return data()[i]; }
  std::uint16_t operator[](std::size_t i) const { return data()[i]; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  bool operator==(const SensorCounts& other) const;
  // Bytes of memory held, the counts and what lies behind them.
  std::size_t bytesHeld() const { return storage_.capacity(); }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t size_ = 0;
};

// A camera's whole image as a FITS file carries it, before it is fitted to the guider's
// frame. Row 0 is the first row stored in the file, column 0 its first column: the
// sensor's read-out order, which is also the order INDI drivers write.
struct SensorImage {
  int width = 0;   // pixels, NAXIS1
  int height = 0;  // pixels, NAXIS2
  // One of the two holds width x height values, row after row. Whole counts 0..65535
  // (BITPIX 8, and 16 with BZERO 32768) stay integers, which bin fastest; every other
  // kind of value is kept as a float after BZERO and BSCALE.
  SensorCounts counts;
  std::vector<float> values;
  // Data units per frame level at contrast 200: 1 for 8-bit data, 16 for 16- and 32-bit
  // and float data (taken as 16-bit counts, which is what INDI drivers put in them). A
  // float image whose values all lie within 0..1 is normalised: its values are multiplied
  // by 65535 when decoded.
  double unitsPerLevel = 16.0;
  // The pixels held: the whole image (partWidth 0), or only a part of it, the rectangle of
  // partWidth x partHeight pixels from column partLeft and row partTop, whose values alone
  // the vectors then hold, row after row (camera/frame_fit.h: partOf). width and height
  // stay the whole image's.
  int partLeft = 0;
  int partTop = 0;
  int partWidth = 0;
  int partHeight = 0;

  bool whole() const { return partWidth == 0; }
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
// The same, from bytes that are the decoder's to keep or free: an image of 16-bit whole
// counts (BITPIX 16, BZERO 32768, what INDI cameras send) in the primary HDU, under a
// plain header, becomes the image's counts where it lies in bytes, without a copy and
// without cfitsio; any other file is decoded as above and its bytes freed before this
// returns. The result, and the image, are those of the decoder above for the same bytes.
FitsDecode decodeFits(std::vector<std::uint8_t>&& bytes, SensorImage& image);

}  // namespace astreval
