// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace astreval {

// How a part of the program says something on standard error: one line, its component's
// name first ("astreval: the guide log ... stopped"), never a partial line. Every stderr
// line of the program goes through one of these, so that a test can collect them (a sink)
// and a reader of the terminal knows which program spoke.
class ErrorReport {
 public:
  // Where the finished lines go, one at a time, without their newline.
  using Sink = std::function<void(const std::string& line)>;

  // Lines to a stream (standard error unless told otherwise), flushed line by line.
  explicit ErrorReport(std::string component = "astreval", std::FILE* stream = stderr);
  // Lines to a sink: a test's collector, or a queue onto another thread.
  ErrorReport(std::string component, Sink sink);

  // Writes "component: message".
  void operator()(const std::string& message) const;
  // Writes a line that already names its component (a line built elsewhere, or passed on).
  void line(const std::string& whole) const;

  const std::string& component() const { return component_; }

 private:
  std::string component_;
  Sink sink_;
};

}  // namespace astreval
