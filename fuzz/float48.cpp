// SPDX-License-Identifier: GPL-3.0-or-later
// Any six bytes decode to a finite value in range, and that value encodes back to the
// same bytes (or to the one zero form when the exponent byte is 0).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "guiding/float48.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "float48: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace astreval;
  if (size < 6) return 0;
  Float48Bytes bytes{};
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = data[i];

  const double value = decodeFloat48(bytes);
  require(std::isfinite(value) && std::fabs(value) <= kFloat48Max, "decoded out of range");
  require(bytes[0] != 0 || value == 0.0, "exponent 0 is not zero");
  require(bytes[0] == 0 || std::fabs(value) >= kFloat48Min, "non-zero below the minimum");

  const Float48Bytes again = encodeFloat48(value);
  require(again == (bytes[0] == 0 ? Float48Bytes{} : bytes), "encode of decode differs");
  require(decodeFloat48(again) == value, "decode not stable");

  // Any double the remaining bytes make (NaN, infinities, subnormals included) encodes to
  // something that decodes within half a unit, saturates, or flushes to zero.
  if (size >= 14) {
    double d;
    static_assert(sizeof d == 8);
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < 8; ++i) raw |= std::uint64_t{data[6 + i]} << (8 * i);
    __builtin_memcpy(&d, &raw, sizeof d);
    const double back = decodeFloat48(encodeFloat48(d));
    if (std::isnan(d)) {
      require(back == 0.0, "NaN not zero");
    } else if (std::fabs(d) >= kFloat48Max) {
      require(std::fabs(back) == kFloat48Max && std::signbit(back) == std::signbit(d),
              "no saturation");
    } else if (back != 0.0) {
      require(std::fabs(back - d) <= std::fabs(d) * std::ldexp(1.0, -40), "rounding too far");
    } else {
      require(std::fabs(d) < kFloat48Min, "non-zero flushed");
    }
  }
  return 0;
}
