// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace astreval::testing {

// The guide log's frame rows, each cut into its comma-separated fields with the quotes
// taken off (a comma within quotes stays in its field): the lines after each "Frame,"
// header up to "Guiding Ends", INFO lines left out.
inline std::vector<std::vector<std::string>> guideLogRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool inRows = false;
  while (std::getline(in, line)) {
    if (line.rfind("Frame,", 0) == 0) {
      inRows = true;
      continue;
    }
    if (line.rfind("Guiding Ends", 0) == 0) inRows = false;
    if (!inRows || line.rfind("INFO: ", 0) == 0) continue;
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace astreval::testing
