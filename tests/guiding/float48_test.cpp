// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/float48.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace astreval {
namespace {

// A double and the six bytes it must map to in both directions. Byte 0 is the exponent plus 129,
// with 0 kept for zero; the last byte carries the sign in its top bit and the highest fraction
// bits below it. So 10.0 = 1.25 * 2^3 gives 0x84 first and 0.25 * 128 = 0x20 last, and -2.5 sets
// 0x80 on that same 0x20.
struct Example {
  double value;
  Float48Bytes bytes;
};

class Float48Example : public ::testing::TestWithParam<Example> {};

// Exact equality is right here because each value in the list fits the 39-bit fraction, so neither
// direction may round.
TEST_P(Float48Example, EncodesAndDecodesBitForBit) {
  const Example& e = GetParam();
  EXPECT_EQ(encodeFloat48(e.value), e.bytes);
  EXPECT_EQ(decodeFloat48(e.bytes), e.value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Float48Example,
    ::testing::Values(Example{1.0, {0x81, 0, 0, 0, 0, 0x00}},
                      Example{10.0, {0x84, 0, 0, 0, 0, 0x20}},
                      Example{340.0, {0x89, 0, 0, 0, 0, 0x2A}},
                      Example{-2.5, {0x82, 0, 0, 0, 0, 0xA0}}, Example{0.0, {0, 0, 0, 0, 0, 0}},
                      // Every fraction byte in play: 1 + (2^39 - 1) / 2^39, just under 2.
                      Example{2.0 - std::ldexp(1.0, -39), {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
                      Example{std::ldexp(1.0, -128), {0x01, 0, 0, 0, 0, 0}},
                      Example{-std::ldexp(2.0 - std::ldexp(1.0, -39), 126),
                              {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return "Bytes" + testing::hexOf(info.param.bytes); });

TEST(Float48, ZeroExponentIsZeroWhateverTheOtherBytes) {
  EXPECT_EQ(decodeFloat48(Float48Bytes{0, 0xFF, 0x12, 0x34, 0x56, 0xFF}), 0.0);
  // Only the sign bit is set. The comparison takes -0.0 as equal to 0.0, so it does not tell which
  // of them is decoded.
  EXPECT_EQ(decodeFloat48(Float48Bytes{0, 0, 0, 0, 0, 0x80}), 0.0);
}

TEST(Float48, ValuesWithoutAFormAreZeroOrSaturate) {
  const Float48Bytes zero{};
  const Float48Bytes max{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  const Float48Bytes negMax{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(encodeFloat48(std::numeric_limits<double>::quiet_NaN()), zero);
  // Compared as bytes, so the sign of a negative zero must be dropped.
  EXPECT_EQ(encodeFloat48(-0.0), zero);
  EXPECT_EQ(encodeFloat48(1e-39), zero);
  EXPECT_EQ(encodeFloat48(-std::numeric_limits<double>::denorm_min()), zero);
  EXPECT_EQ(encodeFloat48(1e39), max);
  EXPECT_EQ(encodeFloat48(std::numeric_limits<double>::max()), max);
  EXPECT_EQ(encodeFloat48(std::numeric_limits<double>::infinity()), max);
  EXPECT_EQ(encodeFloat48(-std::numeric_limits<double>::infinity()), negMax);
  EXPECT_EQ(decodeFloat48(max), kFloat48Max);
  // Just above the largest value, but within half a unit of it: rounds, no wrap to zero.
  EXPECT_EQ(encodeFloat48(kFloat48Max * (1 + 1e-13)), max);
  // Just under the smallest, within half a unit: rounds up to it.
  EXPECT_EQ(encodeFloat48(kFloat48Min * (1 - 1e-13)), (Float48Bytes{0x01, 0, 0, 0, 0, 0}));
}

TEST(Float48, RoundsToNearestWithHalvesToEven) {
  // A double keeps 52 fraction bits, so quarters and halves of this unit are exact and the ties
  // below are true ties.
  const double ulp = std::ldexp(1.0, -39);  // one unit of the fraction at 1.0
  struct Row {
    double value;
    double expected;
  };
  const std::vector<Row> rows = {
      {1.0 + ulp / 4, 1.0},
      {1.0 + ulp * 3 / 4, 1.0 + ulp},
      {1.0 + ulp / 2, 1.0},                // tie, even below
      {1.0 + ulp * 3 / 2, 1.0 + 2 * ulp},  // tie, even above
      {2.0 - ulp / 4, 2.0},                // carries into the exponent
      {-(1.0 + ulp * 3 / 4), -(1.0 + ulp)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decodeFloat48(encodeFloat48(row.value)), row.expected) << row.value;
  }
}

TEST(Float48, RoundTripsWithinHalfAUnitAndIsStable) {
  const std::vector<double> values = {0.1,   0.6067, 3.14159265358979, 7.4,     13.7,
                                      -1e-9, 1e30,   -123456.789,      2.9e-38, 1.0 / 3};
  for (double v : values) {
    const Float48Bytes bytes = encodeFloat48(v);
    const double back = decodeFloat48(bytes);
    // Half a unit is 2^-40 times the value's power of two, which is at most |v| * 2^-40.
    EXPECT_LE(std::fabs(back - v), std::fabs(v) * std::ldexp(1.0, -40)) << v;
    // The decoded value has at most 40 significant bits, which a double holds exactly, so encoding
    // it again must not move it.
    EXPECT_EQ(encodeFloat48(back), bytes) << v;
  }
}

}  // namespace
}  // namespace astreval
