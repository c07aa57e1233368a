// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/case_name.h"

namespace astreval {
namespace {

// Two table-driven suites pin the conversions between text and doubles, each case being one row of
// a table. The first feeds text to textToNumber and expects either the number or plain 0, so a
// refused text and a real zero look the same to the caller. The second formats a value with a
// fixed width of three and a cut at six characters, the row choosing the decimals.
struct TextCase {
  std::string text;
  double value;
};

class TextToNumber : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextToNumber, ConvertsOrGivesZero) {
  const TextCase& c = GetParam();
  const double value = textToNumber(c.text);
  EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
  // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign bit is checked apart; the "-0" row
  // is the one that needs it.
  EXPECT_FALSE(std::signbit(value) && value == 0.0) << "negative zero for \"" << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, TextToNumber,
    ::testing::Values(TextCase{"340", 340.0}, TextCase{"10.0", 10.0}, TextCase{" 50", 50.0},
                      TextCase{"  \t7.4", 7.4}, TextCase{"-2.5", -2.5}, TextCase{"+3", 3.0},
                      TextCase{"1234.", 1234.0}, TextCase{"1.e5", 1e5}, TextCase{"007", 7.0},
                      TextCase{"1e3", 1000.0}, TextCase{"1.5E-2", 0.015}, TextCase{"2e+2", 200.0},
                      TextCase{"-0", 0.0}, TextCase{"0.000", 0.0},
                      TextCase{"1e-320", 1e-320}),  // a subnormal double is still a number
    [](const auto& info) { return testing::caseName(info.param.text); });

// Blanks are taken before a number but not after it, and a digit must come before the point:
// "1234." converts, ".5" does not. The explicit length 2 keeps the NUL inside the string; built
// from a plain literal it would end at "1" and convert to 1.
INSTANTIATE_TEST_SUITE_P(
    NotNumbers, TextToNumber,
    ::testing::Values(TextCase{"", 0.0}, TextCase{"   ", 0.0}, TextCase{"10 ", 0.0},
                      TextCase{"1,5", 0.0}, TextCase{"abc", 0.0}, TextCase{"12a", 0.0},
                      TextCase{"inf", 0.0}, TextCase{"-infinity", 0.0}, TextCase{"nan", 0.0},
                      TextCase{"0x1A", 0.0}, TextCase{".5", 0.0}, TextCase{"-", 0.0},
                      TextCase{"+-1", 0.0}, TextCase{"1.2.3", 0.0}, TextCase{"1e", 0.0},
                      TextCase{"1e+", 0.0}, TextCase{"e5", 0.0},
                      TextCase{std::string("1\0", 2), 0.0},
                      // beyond a double's range, either way: 0, never an infinity
                      TextCase{"1e400", 0.0}, TextCase{"-1e400", 0.0}, TextCase{"1e-400", 0.0}),
    [](const auto& info) { return testing::caseName(info.param.text); });

struct FormatCase {
  double value;
  int decimals;
  std::string text;
};

class NumberToText : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NumberToText, RightAlignedInThreeCutToSix) {
  const FormatCase& c = GetParam();
  // Short text is padded on the left, 5 giving "  5"; long text loses its end without rounding
  // again. 12345.67 with one decimal is first "12345.7", then its first six characters, "12345.".
  EXPECT_EQ(numberToText(c.value, 3, c.decimals, 6), c.text) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NumberToText,
    ::testing::Values(FormatCase{340.0, 0, "340"}, FormatCase{10.0, 1, "10.0"},
                      FormatCase{50.0, 0, " 50"}, FormatCase{5.0, 0, "  5"},
                      FormatCase{7.4, 1, "7.4"}, FormatCase{339.6, 0, "340"},
                      FormatCase{-2.5, 1, "-2.5"}, FormatCase{0.0, 0, "  0"},
                      FormatCase{0.60668, 2, "0.61"}, FormatCase{0.7632, 2, "0.76"},
                      FormatCase{5.6523, 2, "5.65"}, FormatCase{1234567.0, 0, "123456"},
                      FormatCase{12345.67, 1, "12345."}, FormatCase{0x1p127, 1, "170141"},
                      FormatCase{-1e300, 2, "-10000"}),
    [](const auto& info) {
      return testing::caseNameOf(info.param.value, "Decimals", info.param.decimals);
    });

}  // namespace
}  // namespace astreval
