// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/fits_image.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace astreval {

namespace {

constexpr double kUnsignedShortZero = 32768.0;  // BZERO of unsigned 16-bit data
constexpr std::size_t kBlock = 2880;            // FITS files are whole blocks of this
constexpr double kNormalisedScale = 65535.0;

// cfitsio's view of one FITS file in memory, closed however decoding ends.
class MemoryFits {
 public:
  MemoryFits(const std::uint8_t* data, std::size_t size) : size_(size) {
    // cfitsio reads whole blocks, also past the end of a file cut inside one: such a file
    // is read from a copy padded with zeros to the next block, and the caller checks that
    // the image lies within the bytes that came.
    if (size % kBlock != 0) {
      padded_.assign(data, data + size);
      padded_.resize((size / kBlock + 1) * kBlock, 0);
      data = padded_.data();
      size_ = padded_.size();
    }
    // Opened read-only: cfitsio neither writes to the buffer nor grows it.
    buffer_ = const_cast<std::uint8_t*>(data);
    fits_open_memfile(&file_, "frame.fits", READONLY, &buffer_, &size_, 0, nullptr, &status_);
  }
  ~MemoryFits() {
    int status = 0;
    if (file_ != nullptr) fits_close_file(file_, &status);
    fits_clear_errmsg();
  }
  MemoryFits(const MemoryFits&) = delete;
  MemoryFits& operator=(const MemoryFits&) = delete;

  fitsfile* file() { return file_; }
  int& status() { return status_; }
  std::string statusText() const {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status_, text);
    return text;
  }

 private:
  std::vector<std::uint8_t> padded_;
  fitsfile* file_ = nullptr;
  void* buffer_ = nullptr;
  std::size_t size_;
  int status_ = 0;
};

FitsDecode refuse(std::string reason) {
  return {false, std::move(reason)};
}

double keyOr(fitsfile* file, const char* name, double otherwise) {
  int status = 0;
  double value = otherwise;
  fits_read_key_dbl(file, name, &value, nullptr, &status);
  return status == 0 ? value : otherwise;
}

// The bytes a tile-compressed image's binary table takes after its header: the rows
// (NAXIS1 x NAXIS2, read from the table's own cards) and the heap (PCOUNT); -1 when they
// cannot be read or make no sense.
std::int64_t compressedBytes(fitsfile* file) {
  int status = 0;
  LONGLONG rowBytes = 0;
  LONGLONG rows = 0;
  LONGLONG heap = 0;
  fits_read_key_lnglng(file, "NAXIS1", &rowBytes, nullptr, &status);
  fits_read_key_lnglng(file, "NAXIS2", &rows, nullptr, &status);
  fits_read_key_lnglng(file, "PCOUNT", &heap, nullptr, &status);
  constexpr LONGLONG kLimit = LONGLONG{1} << 40;  // far beyond any file held in memory
  if (status != 0 || rowBytes < 0 || rows < 0 || heap < 0 || rowBytes > kLimit || rows > kLimit ||
      heap > kLimit || (rowBytes > 0 && rows > kLimit / rowBytes)) {
    return -1;
  }
  return static_cast<std::int64_t>(rowBytes * rows + heap);
}

}  // namespace

FitsDecode decodeFits(const std::uint8_t* data, std::size_t size, SensorImage& image) {
  image = SensorImage{};
  if (data == nullptr || size == 0) return refuse("empty FITS file");
  MemoryFits fits(data, size);
  if (fits.status() != 0) return refuse("not a FITS file (" + fits.statusText() + ")");

  int bitpix = 0;
  int naxis = 0;
  long axes[3] = {0, 0, 0};
  fits_get_img_param(fits.file(), 3, &bitpix, &naxis, axes, &fits.status());
  if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
  // A camera driver with compression on sends a tile-compressed image: an empty primary
  // HDU, then the image in an extension, which cfitsio reads as an image once there. The
  // first extension that is an image with axes is taken.
  while (naxis == 0) {
    int type = 0;
    fits_movrel_hdu(fits.file(), 1, &type, &fits.status());
    if (fits.status() == END_OF_FILE) return refuse("no image in the FITS file");
    if (fits.status() != 0) return refuse("unreadable FITS extension (" + fits.statusText() + ")");
    if (type != IMAGE_HDU) continue;
    fits_get_img_param(fits.file(), 3, &bitpix, &naxis, axes, &fits.status());
    if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
  }
  int compressed = fits_is_compressed_image(fits.file(), &fits.status());
  if (fits.status() != 0) compressed = 0;
  fits.status() = 0;
  if (naxis != 2) {
    return refuse("FITS image has " + std::to_string(naxis) + " axes" +
                  (naxis == 3 ? " (a colour or multi-plane image?)" : "") +
                  "; only 2-axis grey images are guided on");
  }
  if (bitpix != BYTE_IMG && bitpix != SHORT_IMG && bitpix != LONG_IMG && bitpix != FLOAT_IMG) {
    return refuse("FITS BITPIX " + std::to_string(bitpix) + " is not one of 8, 16, 32, -32");
  }
  const long width = axes[0];
  const long height = axes[1];
  if (width <= 0 || height <= 0) {
    return refuse("FITS image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is empty");
  }
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (width > kMaxSensorPixels || height > kMaxSensorPixels || pixels > kMaxSensorPixels) {
    return refuse("FITS image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is beyond any sensor");
  }
  // The data must be there before anything is allocated for it.
  LONGLONG headerStart = 0;
  LONGLONG dataStart = 0;
  LONGLONG dataEnd = 0;
  fits_get_hduaddrll(fits.file(), &headerStart, &dataStart, &dataEnd, &fits.status());
  // A compressed image's data are its table's rows and their heap.
  const std::int64_t bytes =
      compressed != 0 ? compressedBytes(fits.file()) : pixels * (std::abs(bitpix) / 8);
  if (fits.status() != 0 || dataStart < 0 || bytes < 0 ||
      static_cast<std::int64_t>(dataStart) + bytes > static_cast<std::int64_t>(size)) {
    return refuse("FITS file cut short: " + std::to_string(size) + " bytes for a header and " +
                  (compressed != 0 ? "a compressed image of " : "an image of ") +
                  std::to_string(bytes));
  }

  const double zero = keyOr(fits.file(), "BZERO", 0.0);
  const double scale = keyOr(fits.file(), "BSCALE", 1.0);
  const bool wholeCounts = scale == 1.0 && ((bitpix == BYTE_IMG && zero == 0.0) ||
                                            (bitpix == SHORT_IMG && zero == kUnsignedShortZero));
  const auto n = static_cast<std::size_t>(pixels);
  int anyNull = 0;
  SensorImage decoded;
  decoded.width = static_cast<int>(width);
  decoded.height = static_cast<int>(height);
  decoded.unitsPerLevel = bitpix == BYTE_IMG ? 1.0 : 16.0;
  if (wholeCounts) {
    decoded.counts.resize(n);
    fits_read_img(fits.file(), TUSHORT, 1, static_cast<LONGLONG>(n), nullptr, decoded.counts.data(),
                  &anyNull, &fits.status());
  } else {
    decoded.values.resize(n);
    fits_read_img(fits.file(), TFLOAT, 1, static_cast<LONGLONG>(n), nullptr, decoded.values.data(),
                  &anyNull, &fits.status());
  }
  if (fits.status() != 0) return refuse("FITS image unreadable (" + fits.statusText() + ")");

  if (bitpix == FLOAT_IMG) {
    const bool normalised = std::all_of(decoded.values.begin(), decoded.values.end(),
                                        [](float v) { return !(v < 0.0f || v > 1.0f); });
    if (normalised) {
      for (float& v : decoded.values) v = static_cast<float>(v * kNormalisedScale);
    }
  }
  image = std::move(decoded);
  return {true, {}};
}

}  // namespace astreval
