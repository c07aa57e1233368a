// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/float48.h"

#include <cmath>

namespace astreval {

namespace {

// A stored exponent b scales the significand by 2^(b - 129): 1.0 is stored with 129, and 1 to 255
// span 2^-128 to 2^126.
constexpr int kBias = 129;
constexpr int kFractionBits = 39;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kFractionBits;  // 2^39
constexpr std::uint64_t kFractionMask = kHiddenBit - 1;
constexpr std::uint8_t kSignBit = 0x80;

// The fraction must stay below 2^39, leaving bit 7 of the last byte free for the sign.
Float48Bytes pack(bool negative, int exponent, std::uint64_t fraction) {
  Float48Bytes out{};
  out[0] = static_cast<std::uint8_t>(exponent);
  for (int i = 0; i < 5; ++i) {
    out[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(fraction >> (8 * i));
  }
  out[5] = static_cast<std::uint8_t>((out[5] & 0x7F) | (negative ? kSignBit : 0));
  return out;
}

}  // namespace

const double kFloat48Max = std::ldexp(2.0 - std::ldexp(1.0, -kFractionBits), 126);
const double kFloat48Min = std::ldexp(1.0, -128);

Float48Bytes encodeFloat48(double value) {
  if (std::isnan(value) || value == 0.0) return Float48Bytes{};
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  // Handled before frexp, which leaves the exponent unspecified for an infinity.
  if (std::isinf(magnitude)) return pack(negative, 255, kFractionMask);

  // magnitude = m x 2^e with m in [0.5, 1), that is (2m) x 2^(e - 1).
  int e = 0;
  const double m = std::frexp(magnitude, &e);
  // For 1.0, frexp gives m = 0.5 and e = 1, so the exponent is 129 and the scaled significand
  // 2^39, the hidden bit alone.
  int exponent = e - 1 + kBias;
  // The 40-bit significand before rounding: whole part and what lies below it, both exact.
  const double scaled = std::ldexp(m, kFractionBits + 1);
  const double whole = std::floor(scaled);
  const double rest = scaled - whole;
  auto significand = static_cast<std::uint64_t>(whole);
  if (rest > 0.5 || (rest == 0.5 && (significand & 1) != 0)) ++significand;
  // 2^40 needs a 41st bit, so it is halved and the exponent raised.
  if (significand == 2 * kHiddenBit) {  // rounded up to the next power of two
    significand = kHiddenBit;
    ++exponent;
  }
  // Both range checks follow the rounding, since its carry can lift 255 to 256, or 0 to a storable
  // 1.
  if (exponent > 255) return pack(negative, 255, kFractionMask);
  if (exponent < 1) return Float48Bytes{};
  return pack(negative, exponent, significand & kFractionMask);
}

double decodeFloat48(std::span<const std::uint8_t, 6> bytes) {
  const int exponent = bytes[0];
  if (exponent == 0) return 0.0;
  std::uint64_t fraction = 0;
  for (int i = 4; i >= 0; --i) {
    fraction = (fraction << 8) | bytes[static_cast<std::size_t>(i + 1)];
  }
  fraction &= kFractionMask;  // drops the sign bit
  // 40 bits fit a double's 53, so neither the conversion nor the scaling rounds.
  const double magnitude =
      std::ldexp(static_cast<double>(kHiddenBit | fraction), exponent - kBias - kFractionBits);
  return (bytes[5] & kSignBit) != 0 ? -magnitude : magnitude;
}

}  // namespace astreval
