// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace astreval {

// The number a typed-in text stands for. Leading blanks (spaces, tabs) are skipped; the
// rest must be, in full, a decimal number: an optional sign, one or more digits, optionally
// a point and the fraction's digits (possibly none: "1234." is 1234), optionally "E" or "e"
// with an optional sign and one or more digits. Anything else gives 0, silently: an empty text,
// trailing blanks, a decimal comma, letters, "inf", "nan", hexadecimal. The result never depends on
// the locale and is always finite: a value beyond the range of a double gives 0 as well, like any
// other text that cannot be used as a number.
double textToNumber(std::string_view text);

// value written with `decimals` digits after the point (none: no point), right-aligned
// with blanks in front to at least `width` characters, then cut to its first `maxLength`
// characters, as the parameter fields show it: 340 -> "340", 10 -> "10.0", 50 -> " 50".
// Always the C notation (a point, never a comma), whatever the locale.
std::string numberToText(double value, int width, int decimals, std::size_t maxLength);

}  // namespace astreval
