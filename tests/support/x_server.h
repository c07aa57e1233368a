// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace astreval::testing {

// An X server of the test's own (Xvfb, 1280 x 1024, 24 bits) on a free display, with the
// openbox window manager on it when asked, for what only a real window system shows:
// frames, captions, close requests. Both are stopped by their pids in the destructor.
class XServer {
 public:
  explicit XServer(bool windowManager);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // False, with why(), when Xvfb or openbox could not be started.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }  // ":N"
  // Ends the server now, as when the display goes away under a program.
  void stop();

 private:
  void stopWindowManager();

  pid_t server_ = -1;
  pid_t windowManager_ = -1;
  bool ok_ = false;
  std::string why_;
  std::string display_;
  std::filesystem::path folder_;  // the window manager's ready mark
};

}  // namespace astreval::testing
