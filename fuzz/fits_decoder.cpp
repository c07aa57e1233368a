// SPDX-License-Identifier: GPL-3.0-or-later
// The FITS frame decoder on anything: the input is a whole file in memory, as an INDI BLOB
// brings it. Whatever it holds, decoding ends, a refusal gives one line and no image, and
// an accepted image has the size its header says and fits into a frame whose levels all
// lie within 0..63, whatever the panel's contrast and white balance (the input's first
// two bytes choose them too).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "measure/frame_buffer.h"

namespace {

using namespace astreval;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fits_decoder: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SensorImage image;
  const FitsDecode decoded = decodeFits(data, size, image);
  // Handed over whole (as a BLOB's bytes are), a file whose image is decoded where it lies
  // gives what cfitsio gives. (Other files are decoded by cfitsio either way; for some
  // malformed headers cfitsio's reason differs from one call to the next, so only the
  // files decoded in place are compared.)
  std::vector<std::uint8_t> bytes(data, data + size);
  const void* const where = bytes.data();
  SensorImage handed;
  const FitsDecode fromBytes = decodeFits(std::move(bytes), handed);
  if (fromBytes.ok && size > 0 && static_cast<const void*>(handed.counts.data()) == where) {
    require(decoded.ok, "a file decoded in place that cfitsio refuses");
    require(handed.width == image.width && handed.height == image.height &&
                handed.unitsPerLevel == image.unitsPerLevel && handed.counts == image.counts &&
                handed.values.empty() && image.values.empty(),
            "a file decoded in place gives another image");
  }
  if (!decoded.ok) {
    require(!decoded.error.empty(), "a refusal without a reason");
    require(decoded.error.find('\n') == std::string::npos, "a reason of more than one line");
    require(image.width == 0 && image.counts.empty() && image.values.empty(),
            "a refused file left an image");
    return 0;
  }
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  require(image.width > 0 && image.height > 0, "an accepted image without pixels");
  require(image.counts.size() == pixels || image.values.size() == pixels,
          "an image whose values do not match its size");

  const std::uint16_t contrast = size > 0 ? static_cast<std::uint16_t>(data[0] * 2) : 200;
  const std::uint16_t whiteBalance = size > 1 ? static_cast<std::uint16_t>(data[1] * 2) : 150;
  FrameFitter fitter;
  FrameBuffer frame;
  fitter.fit(image, contrast, whiteBalance, frame);
  require(*std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels) <= 63,
          "a level above 63");
  return 0;
}
