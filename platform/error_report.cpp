// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/error_report.h"

#include <utility>

namespace astreval {

ErrorReport::ErrorReport(std::string component, std::FILE* stream)
    : component_(std::move(component)), sink_([stream](const std::string& line) {
        // One write per line, so that lines of two threads never interleave mid-line.
        const std::string whole = line + "\n";
        std::fwrite(whole.data(), 1, whole.size(), stream);
        std::fflush(stream);
      }) {}

ErrorReport::ErrorReport(std::string component, Sink sink)
    : component_(std::move(component)), sink_(std::move(sink)) {}

void ErrorReport::operator()(const std::string& message) const {
  line(component_ + ": " + message);
}

void ErrorReport::line(const std::string& whole) const {
  if (sink_) sink_(whole);
}

}  // namespace astreval
