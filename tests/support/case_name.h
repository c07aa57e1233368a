// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace astreval::testing {

// A name for one row of a parameterised table, readable in test lists and in ctest:
// letters, digits and '_' stay, the rest is spelt out ("-2.5" gives "minus2p5", " 50"
// gives "_50"); an empty text gives "empty".
inline std::string caseName(std::string_view text) {
  std::string name;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '_') {
      name += c;
    } else if (c == '-') {
      name += "minus";
    } else if (c == '+') {
      name += "plus";
    } else if (c == '.') {
      name += 'p';
    } else if (c == ' ') {
      name += '_';
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "x%02X", u);
      name += hex;
    }
  }
  return name.empty() ? "empty" : name;
}

// Several parts, each as it prints, joined by '_': caseNameOf("dX", 5, "dY", -17).
template <typename... Parts>
std::string caseNameOf(const Parts&... parts) {
  std::string name;
  ((name += (name.empty() ? "" : "_") +
            [&] {
              std::ostringstream text;
              text << parts;
              return caseName(text.str());
            }()),
   ...);
  return name;
}

// Bytes as hexadecimal digits, two to a byte: "4D00FE03".
template <typename Bytes>
std::string hexOf(const Bytes& bytes) {
  std::string text;
  for (const auto b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(b) & 0xFFu);
    text += hex;
  }
  return text;
}

}  // namespace astreval::testing
