// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/number_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace astreval {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Moves past a run of digits; false when there is none.
bool skipDigits(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  return at > start;
}

}  // namespace

double textToNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  text.remove_prefix(at);

  // Check the whole text against the notation first: from_chars alone would also take
  // ".5", "inf", "nan" and stop early on trailing characters.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t digitsStart = pos;
  if (!skipDigits(text, pos)) return 0.0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    skipDigits(text, pos);  // "1234." is 1234: the fraction may be empty
  }
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!skipDigits(text, pos)) return 0.0;
  }
  if (pos != text.size()) return 0.0;

  // from_chars takes no leading '+'; the sign is applied afterwards.
  const std::string_view body = text.substr(digitsStart);
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Out of range (too large, or a non-zero magnitude too small for a double) gives 0, as
  // any unusable text does; the fields then never carry an infinity into the parameters.
  if (error != std::errc{} || end != body.data() + body.size() || !std::isfinite(value)) {
    return 0.0;
  }
  if (value == 0.0) return 0.0;  // no negative zero: "-0" shows and stores as 0
  return negative ? -value : value;
}

std::string numberToText(double value, int width, int decimals, std::size_t maxLength) {
  // The largest finite double written in full takes 309 digits; the point, the sign and at
  // most 20 decimals stay well within the buffer.
  std::array<char, 400> buffer{};
  decimals = std::clamp(decimals, 0, 20);
  std::string text;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, decimals);
  if (error == std::errc{}) text.assign(buffer.data(), end);
  if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
    text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  }
  if (text.size() > maxLength) text.resize(maxLength);
  return text;
}

}  // namespace astreval
