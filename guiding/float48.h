// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace astreval {

// The 6-byte real of campar.dat. b0 is the exponent biased by 129 (0 means the value 0),
// b1..b5 hold a 39-bit fraction, least significant byte first, with the sign in bit 7 of
// b5; the significand has an implied leading 1, 40 bits in all.
using Float48Bytes = std::array<std::uint8_t, 6>;

// The largest magnitude: (2 - 2^-39) x 2^126, about 1.7e38.
extern const double kFloat48Max;
// The smallest non-zero magnitude: 2^-128, about 2.9e-39.
extern const double kFloat48Min;

// Rounds to the nearest 40-bit significand, halves to even. A magnitude beyond the range
// (infinities included) saturates at kFloat48Max with its sign; one that still rounds
// below kFloat48Min becomes zero; NaN, having no Float48 form, is written as zero.
Float48Bytes encodeFloat48(double value);

// Exact: every Float48 is a double.
double decodeFloat48(std::span<const std::uint8_t, 6> bytes);

}  // namespace astreval
