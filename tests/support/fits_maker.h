// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fitsio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace astreval::testing {

// A FITS file written in memory by cfitsio: bitpix is cfitsio's image type (BYTE_IMG,
// SHORT_IMG, USHORT_IMG for 16 bits with BZERO 32768, LONG_IMG, FLOAT_IMG), axes NAXIS1,
// NAXIS2 (, NAXIS3); value(x, y) gives each pixel's physical value, plane by plane.
inline std::vector<std::uint8_t> makeFits(int bitpix, std::vector<long> axes,
                                          const std::function<double(long x, long y)>& value) {
  int status = 0;
  std::size_t size = 2880;
  void* memory = std::malloc(size);
  fitsfile* file = nullptr;
  fits_create_memfile(&file, &memory, &size, 2880, std::realloc, &status);
  fits_create_img(file, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
  long planes = 1;
  for (std::size_t i = 2; i < axes.size(); ++i) planes *= axes[i];
  std::vector<double> pixels;
  pixels.reserve(static_cast<std::size_t>(axes[0] * axes[1] * planes));
  for (long p = 0; p < planes; ++p) {
    for (long y = 0; y < axes[1]; ++y) {
      for (long x = 0; x < axes[0]; ++x) pixels.push_back(value(x, y));
    }
  }
  if (!pixels.empty()) {
    fits_write_img(file, TDOUBLE, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  }
  fits_close_file(file, &status);
  if (status != 0) {
    std::free(memory);
    throw std::runtime_error("cfitsio could not write the test file: " + std::to_string(status));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  std::vector<std::uint8_t> result(bytes, bytes + size);
  std::free(memory);
  return result;
}

// A header of 80-character cards padded to 2880 bytes, then `dataBytes` zero bytes: for
// files cfitsio would not write (absurd sizes, unknown BITPIX).
inline std::vector<std::uint8_t> handMadeFits(const std::vector<std::string>& cards,
                                              std::size_t dataBytes) {
  std::string header;
  auto card = [&header](std::string text) {
    text.resize(80, ' ');
    header += text;
  };
  for (const std::string& c : cards) card(c);
  card("END");
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.resize(bytes.size() + dataBytes, 0);
  return bytes;
}

// "KEY     = value": a header card with the value right-aligned to column 30.
inline std::string fitsCard(const std::string& key, const std::string& value) {
  std::string text = key;
  text.resize(8, ' ');
  text += "= ";
  if (value.size() < 20) text += std::string(20 - value.size(), ' ');
  return text + value;
}

// A round star: a Gaussian of the given peak above the background and width (sigma, in
// sensor pixels) centred on the middle of pixel (cx, cy).
inline std::function<double(long, long)> starOn(double background, double peak, double cx,
                                                double cy, double sigma) {
  return [=](long x, long y) {
    const double dx = static_cast<double>(x) - cx;
    const double dy = static_cast<double>(y) - cy;
    return background + peak * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
  };
}

}  // namespace astreval::testing
