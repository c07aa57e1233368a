// textToNumber on arbitrary bytes: never crashes, always finite, and agrees with an
// independent strict parse (a regular expression for the notation, strtod in the C locale
// for the value). numberToText of what came out stays within its length.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "guiding/number_text.h"

namespace {

const std::regex& notation() {
  static const std::regex pattern("[ \t]*[+-]?[0-9]+(\\.[0-9]*)?([eE][+-]?[0-9]+)?",
                                  std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double value = astreval::textToNumber(text);
  if (!std::isfinite(value)) std::abort();

  // The reference only on short inputs: std::regex recurses per character.
  if (size <= 256) {
    const bool isNumber = std::regex_match(text, notation());
    if (!isNumber && value != 0.0) std::abort();
    if (isNumber) {
      errno = 0;
      const double reference = std::strtod(text.c_str(), nullptr);
      const bool usable = errno == 0 && std::isfinite(reference);
      // strtod reports a subnormal result as a range error too; those and the values beyond
      // a double's range may read as 0. Everything else must match to the last bit.
      if (usable && value != reference) std::abort();
      if (!usable && value != 0.0 && value != reference) std::abort();
    }
  }

  for (int decimals : {0, 1, 2}) {
    const std::string shown = astreval::numberToText(value, 3, decimals, 6);
    if (shown.empty() || shown.size() > 6) std::abort();
    if (!std::isfinite(astreval::textToNumber(shown))) std::abort();
  }
  return 0;
}
